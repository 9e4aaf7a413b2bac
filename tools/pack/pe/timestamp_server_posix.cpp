// The time-stamp servers' check on Linux: the query and the reply through
// libcrypto's RFC 3161 types, the request through libcurl.
#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include <cstring>
#include <memory>

#include "timestamp_server.hpp"

namespace corvanta::pack {

namespace {

template <auto free_fn>
struct Freer {
  template <class T>
  void operator()(T* p) const { free_fn(p); }
};
using Request = std::unique_ptr<TS_REQ, Freer<TS_REQ_free>>;
using Reply = std::unique_ptr<TS_RESP, Freer<TS_RESP_free>>;
using Imprint = std::unique_ptr<TS_MSG_IMPRINT, Freer<TS_MSG_IMPRINT_free>>;
using Algorithm = std::unique_ptr<X509_ALGOR, Freer<X509_ALGOR_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using Curl = std::unique_ptr<CURL, Freer<curl_easy_cleanup>>;
using Headers = std::unique_ptr<curl_slist, Freer<curl_slist_free_all>>;

struct Query {
  std::string der;                    // the TimeStampReq
  unsigned char digest[32];           // its SHA-256 message imprint
  Integer nonce;
};

// A query for the SHA-256 digest of random bytes, with a random 63-bit nonce.
std::optional<Query> make_query() {
  Query query;
  unsigned char message[32];
  Number nonce(BN_new());
  if (RAND_bytes(message, sizeof message) != 1 || !nonce || BN_rand(nonce.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return std::nullopt;
  unsigned int length = 0;
  if (EVP_Digest(message, sizeof message, query.digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  query.nonce.reset(BN_to_ASN1_INTEGER(nonce.get(), nullptr));
  Request request(TS_REQ_new());
  Imprint imprint(TS_MSG_IMPRINT_new());
  Algorithm algorithm(X509_ALGOR_new());
  if (!query.nonce || !request || !imprint || !algorithm) return std::nullopt;
  X509_ALGOR_set_md(algorithm.get(), EVP_sha256());
  if (TS_REQ_set_version(request.get(), 1) != 1 || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), query.digest, sizeof query.digest) != 1 ||
      TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(request.get(), query.nonce.get()) != 1 || TS_REQ_set_cert_req(request.get(), 1) != 1)
    return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_TS_REQ(request.get(), &der);
  if (size <= 0) return std::nullopt;
  query.der.assign(reinterpret_cast<char*>(der), size);
  OPENSSL_free(der);
  return query;
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
  std::string& body = *static_cast<std::string*>(into);
  if (body.size() + size * count > TIMESTAMP_MAX_REPLY) return 0;
  body.append(data, size * count);
  return size * count;
}

// The reply to `query` from `url`, or why there is none.
std::optional<std::string> post(const std::string& url, const Query& query, std::string& body) {
  Curl curl(curl_easy_init());
  Headers headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
  if (!curl || !headers) return "libcurl could not start a request";
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, TIMESTAMP_CONNECT_SECONDS);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, TIMESTAMP_ANSWER_SECONDS);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, query.der.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(query.der.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const CURLcode done = curl_easy_perform(curl.get());
  if (done == CURLE_OPERATION_TIMEDOUT) return timestamp_no_answer();
  if (done == CURLE_WRITE_ERROR) return std::string(TIMESTAMP_TOO_LARGE);
  if (done != CURLE_OK) {
    long os_error = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_error);
    if (done == CURLE_COULDNT_CONNECT && os_error) return std::string(std::strerror(static_cast<int>(os_error)));
    return std::string(*error ? error : curl_easy_strerror(done));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return timestamp_http_status(status);
  return std::nullopt;
}

// Why `body` is no granted time stamp of `query`, or nothing.
std::optional<std::string> reply_fault(const std::string& body, const Query& query) {
  const auto* at = reinterpret_cast<const unsigned char*>(body.data());
  Reply reply(d2i_TS_RESP(nullptr, &at, static_cast<long>(body.size())));
  if (!reply || at != reinterpret_cast<const unsigned char*>(body.data()) + body.size())
    return TIMESTAMP_NO_REPLY;
  const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(reply.get())));
  if (status != 0 && status != 1) return timestamp_refused(status);  // granted, grantedWithMods
  TS_TST_INFO* info = TS_RESP_get_tst_info(reply.get());
  if (!TS_RESP_get_token(reply.get()) || !info) return TIMESTAMP_NO_TOKEN;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  if (OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm) != NID_sha256 ||
      ASN1_STRING_length(digest) != static_cast<int>(sizeof query.digest) ||
      std::memcmp(ASN1_STRING_get0_data(digest), query.digest, sizeof query.digest) != 0)
    return TIMESTAMP_OTHER_DIGEST;
  const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info);
  if (!nonce || ASN1_INTEGER_cmp(nonce, query.nonce.get()) != 0)
    return TIMESTAMP_OTHER_NONCE;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> timestamp_server_fault(const std::string& url) {
  const std::optional<Query> query = make_query();
  if (!query) return "libcrypto could not make a time-stamp query";
  std::string body;
  if (std::optional<std::string> fault = post(url, *query, body)) return fault;
  return reply_fault(body, *query);
}

}  // namespace corvanta::pack
