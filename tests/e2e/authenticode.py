"""Authenticode signatures made by hand, for the readers' and the signing
check's hostile inputs (and the certificate_table fuzz target's seeds): a
small DER writer, PKCS#7 SignedData of an SpcIndirectDataContent with or
without each optional part, in definite or indefinite (BER) lengths, and a
PE file's Authenticode digest and certificate table."""
import hashlib
import struct

SHA256 = "2.16.840.1.101.3.4.2.1"
SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
SIGNING_TIME = "1.2.840.113549.1.9.5"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
RSA = "1.2.840.113549.1.1.1"


def length(n):
    if n < 0x80:
        return bytes([n])
    digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(digits)]) + digits


def tlv(tag, *parts, indefinite=False):
    content = b"".join(parts)
    if indefinite:
        return bytes([tag, 0x80]) + content + b"\0\0"
    return bytes([tag]) + length(len(content)) + content


def seq(*parts, indefinite=False):
    return tlv(0x30, *parts, indefinite=indefinite)


def set_of(*parts, indefinite=False):
    return tlv(0x31, *parts, indefinite=indefinite)


def explicit(number, *parts, indefinite=False):
    return tlv(0xA0 | number, *parts, indefinite=indefinite)


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        groups = [arc & 0x7F]
        while arc > 0x7F:
            arc >>= 7
            groups.insert(0, 0x80 | (arc & 0x7F))
        out += bytes(groups)
    return tlv(0x06, bytes(out))


def integer(n):
    return tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big"))


def octets(data):
    return tlv(0x04, data)


NULL = b"\x05\x00"


def utc_time(text="231114221320Z"):
    return tlv(0x17, text.encode())


def generalized_time(text="20231114221320Z"):
    return tlv(0x18, text.encode())


def name(common_name="Corvanta Crafted Signer"):
    return seq(set_of(seq(oid("2.5.4.3"), tlv(0x0C, common_name.encode()))))


def attribute(type_oid, *values, indefinite=False):
    return seq(oid(type_oid), set_of(*values), indefinite=indefinite)


def signer_info(issuer=None, serial=1, authenticated=None, unauthenticated=None, indefinite=False):
    """A SignerInfo libcrypto reads (its signature is no real one)."""
    parts = [integer(1), seq(issuer if issuer is not None else name(), integer(serial)), seq(oid(SHA256), NULL)]
    if authenticated is not None:
        parts.append(explicit(0, *authenticated))
    parts += [seq(oid(RSA), NULL), octets(b"\x5a" * 64)]
    if unauthenticated is not None:
        parts.append(tlv(0xA1, *unauthenticated))
    return seq(*parts, indefinite=indefinite)


def indirect_data(digest, algorithm=SHA256, indefinite=False):
    """SpcIndirectDataContent: SpcPeImageData, then the DigestInfo."""
    return seq(seq(oid(SPC_PE_IMAGE_DATA), seq(tlv(0x03, b"\x00"), explicit(0, tlv(0xA2, tlv(0x80, b""))))),
               seq(seq(oid(algorithm), NULL), octets(digest)), indefinite=indefinite)


def signed_data(content_type, content, signers, certificates=None, indefinite=False, with_content=True):
    """A ContentInfo holding a SignedData of `content` (already DER) as
    `content_type`; without `with_content` the SignedData itself is left
    out, as ContentInfo allows."""
    if not with_content:
        return seq(oid(SIGNED_DATA))
    parts = [integer(1), set_of(seq(oid(SHA256), NULL)),
             seq(oid(content_type), explicit(0, content, indefinite=indefinite), indefinite=indefinite)]
    if certificates is not None:
        parts.append(explicit(0, *certificates))
    parts.append(set_of(*signers, indefinite=indefinite))
    return seq(oid(SIGNED_DATA), explicit(0, seq(*parts, indefinite=indefinite), indefinite=indefinite),
               indefinite=indefinite)


def tst_info(time=None):
    return seq(integer(1), oid("1.2.3.4"), seq(seq(oid(SHA256), NULL), octets(b"\x11" * 32)), integer(7),
               time if time is not None else generalized_time())


def time_stamp_token(info=None, with_content=True):
    """An RFC 3161 token: a SignedData of a TSTInfo."""
    return signed_data(TST_INFO, octets(info if info is not None else tst_info()), [signer_info()],
                       with_content=with_content)


def authenticode(digest, signers=None, **settings):
    """A PKCS#7 Authenticode signature of `digest` (SHA-256)."""
    indefinite = settings.pop("indefinite", False)
    return signed_data(SPC_INDIRECT_DATA, indirect_data(digest, indefinite=indefinite),
                       signers if signers is not None else [signer_info()], indefinite=indefinite, **settings)


def certificate_table(pkcs7, revision=0x0200, kind=2):
    """One WIN_CERTIFICATE holding `pkcs7`, padded to 8 bytes."""
    entry = struct.pack("<IHH", 8 + len(pkcs7), revision, kind) + pkcs7
    return entry + bytes(-len(entry) % 8)


def optional_header(image):
    return struct.unpack_from("<I", image, 0x3C)[0] + 24


def pe_checksum(image, field):
    data = bytearray(image)
    data[field:field + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", bytes(data)):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def authenticode_digest(image, hash_name="sha256"):
    """The digest of an unsigned `image`: all but its checksum and its
    certificate table entry, padded to 8 bytes as a signer pads it."""
    opt = optional_header(image)
    entry = opt + 112 + 8 * 4
    data = image + bytes(-len(image) % 8)
    return hashlib.new(hash_name, data[:opt + 64] + data[opt + 68:entry] + data[entry + 8:]).digest()


def with_table(image, table):
    """`image` padded to 8 bytes with `table` appended as its certificate
    table, the directory entry and checksum set, as a signer leaves it."""
    opt = optional_header(image)
    entry = opt + 112 + 8 * 4
    data = bytearray(image + bytes(-len(image) % 8))
    struct.pack_into("<II", data, entry, len(data), len(table))
    data += table
    struct.pack_into("<I", data, opt + 64, pe_checksum(bytes(data), opt + 64))
    return bytes(data)


def crafted_signatures(digest):
    """{case: PKCS#7 bytes}: signatures of `digest` with each optional part
    missing or strange, for the readers (none of them a reason to crash)."""
    unsigned = [attribute(COUNTERSIGNATURE, signer_info(authenticated=[attribute(SIGNING_TIME, utc_time())]))]
    return {
        "plain": authenticode(digest),
        "indefinite lengths": authenticode(digest, indefinite=True),
        "signer of indefinite length": authenticode(digest, signers=[signer_info(indefinite=True)]),
        "no signer": authenticode(digest, signers=[]),
        "two signers": authenticode(digest, signers=[signer_info(), signer_info(serial=2)]),
        "no SignedData": signed_data(SPC_INDIRECT_DATA, b"", [], with_content=False),
        "signing time": authenticode(digest, signers=[signer_info(authenticated=[
            attribute(CONTENT_TYPE, oid(SPC_INDIRECT_DATA)), attribute(SIGNING_TIME, utc_time())])]),
        "signing time of no time type": authenticode(digest, signers=[signer_info(authenticated=[
            attribute(SIGNING_TIME, integer(5))])]),
        "legacy countersignature": authenticode(digest, signers=[signer_info(unauthenticated=unsigned)]),
        "countersignature of no sequence": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(COUNTERSIGNATURE, integer(3))])]),
        "time stamp": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, time_stamp_token())])]),
        "time stamp without its SignedData": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, time_stamp_token(with_content=False))])]),
        "time stamp of no sequence": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, octets(b"x"))])]),
        "time stamp of another content": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, signed_data("1.2.840.113549.1.7.1", octets(b"x"), [signer_info()]))])]),
        "time stamp of a TSTInfo cut short": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, time_stamp_token(seq(integer(1), oid("1.2.3.4"))))])]),
        "time stamp of a TSTInfo of no time": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP, time_stamp_token(tst_info(integer(9))))])]),
        "time stamp with no value": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(RFC3161_TIME_STAMP)])]),
        "nested signature": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(NESTED_SIGNATURE, authenticode(digest))])]),
        "nested signature without its SignedData": authenticode(digest, signers=[signer_info(unauthenticated=[
            attribute(NESTED_SIGNATURE, signed_data(SPC_INDIRECT_DATA, b"", [], with_content=False))])]),
        "certificates of no certificate": authenticode(digest, certificates=[seq(integer(1))]),
        "content of another type": signed_data("1.2.840.113549.1.7.1", octets(digest), [signer_info()]),
        "SpcIndirectDataContent without its digest": signed_data(
            SPC_INDIRECT_DATA, seq(seq(oid(SPC_PE_IMAGE_DATA))), [signer_info()]),
        "garbage": b"\x30\x82\xff\xff" + bytes(range(256)),
        "the ContentInfo's first 11 bytes": bytes.fromhex("3080" "06092a864886f70d010702" "0000"),
    }
