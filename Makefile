# Thin wrappers over the scripts and CMake presets. Each target installs what
# is missing first (scripts/setup), so these work on a fresh Debian 12 machine.
SHELL := /bin/bash
.PHONY: all build demo test unit-tests e2e-tests launcher install bench fuzz sanitize clean windows-tool

all: build

build:
	scripts/build

# make launcher APP=DIR [LAUNCH='.\corvanta.exe'] OUT=FILE.exe
# make launcher ARCHIVE=FILE OUT=FILE.exe
# Optional: ICON=file.ico VERSION=1.2.3.4 PRODUCT_NAME=... DESCRIPTION=... COMPANY_NAME=...
#           COPYRIGHT=... QUALITY=11 WINDOW=22 PART_SIZE=16M INSTALL_FOLDER=name
#           EXCLUDE='*.pdb .git/' (patterns split at spaces, one --exclude each) EXCLUDE_FROM=file FOLLOW_LINKS=1
# Signing: SIGN_PKCS12=cert.p12 (SIGN_PASSWORD_FILE=file | SIGN_PASSWORD_ENV=NAME) [TIMESTAMP_URL=url]
#          or a token: SIGN_PKCS11_MODULE=lib.so SIGN_KEY=pkcs11:URI SIGN_CERT=pkcs11:URI|file, the PIN as above
#          or SIGN_COMMAND='signer ... {file}' [SIGN_PASSWORD_FILE=file | SIGN_PASSWORD_ENV=NAME]
# Each value reaches the script exactly as given: unexpanded by make, single-quoted for the shell.
shell_word = '$(subst ','\'',$(value $(1)))'
launcher_option = $(if $(value $(2)),$(1) $(call shell_word,$(2)))
launcher:
	scripts/make-launcher $(call launcher_option,--app,APP) $(call launcher_option,--archive,ARCHIVE) \
	  $(call launcher_option,--out,OUT) $(call launcher_option,--launch,LAUNCH) \
	  $(call launcher_option,--icon,ICON) $(call launcher_option,--version,VERSION) \
	  $(call launcher_option,--product-name,PRODUCT_NAME) $(call launcher_option,--description,DESCRIPTION) \
	  $(call launcher_option,--company-name,COMPANY_NAME) $(call launcher_option,--copyright,COPYRIGHT) \
	  $(call launcher_option,--quality,QUALITY) $(call launcher_option,--window,WINDOW) \
	  $(call launcher_option,--part-size,PART_SIZE) \
	  $(call launcher_option,--install-folder,INSTALL_FOLDER) \
	  $(call launcher_option,--sign-pkcs12,SIGN_PKCS12) $(call launcher_option,--password-file,SIGN_PASSWORD_FILE) \
	  $(call launcher_option,--password-env,SIGN_PASSWORD_ENV) $(call launcher_option,--timestamp-url,TIMESTAMP_URL) \
	  $(call launcher_option,--sign-pkcs11-module,SIGN_PKCS11_MODULE) $(call launcher_option,--sign-key,SIGN_KEY) \
	  $(call launcher_option,--sign-cert,SIGN_CERT) \
	  $(call launcher_option,--sign-command,SIGN_COMMAND) \
	  $(foreach pattern,$(value EXCLUDE),--exclude '$(subst ','\'',$(pattern))') \
	  $(call launcher_option,--exclude-from,EXCLUDE_FROM) $(if $(value FOLLOW_LINKS),--follow-links)

# make install PREFIX=DIR: the packer, the launcher library, the resources and
# the CMake package (find_package(CorvantaLauncher)) into one prefix.
install:
	@test -n $(call shell_word,PREFIX) || { echo "usage: make install PREFIX=DIR" >&2; exit 2; }
	scripts/build
	cmake --install build/native --prefix $(call shell_word,PREFIX)
	cmake --install build/windows --prefix $(call shell_word,PREFIX)

demo:
	scripts/demo

# The tests give every packer they run a fresh cache folder of their own
# (tests/unit/test_environment.cpp, tests/e2e/harness.py).
test: build
	ctest --preset native -j 4
	python3 -m unittest discover -s tests/e2e -t . -p 'test_*.py' -v

# make windows-tool: corvanta-pack.exe for a Windows build machine, with the
# stub, the default icon and the licence, in build/windows-tool/ and as
# build/corvanta-windows.zip.
windows-tool: build
	scripts/build --windows-tool

bench:
	scripts/setup --bench
	bench/run
	bench/parts.py --docs

fuzz:
	scripts/setup --fuzz
	fuzz/run $(if $(SECONDS_PER_TARGET),$(SECONDS_PER_TARGET),60)

clean:
	rm -rf build/native build/windows build/windows-pack build/windows-tool build/corvanta-windows.zip \
	  build/asan build/fuzz build/demo build/launchers
