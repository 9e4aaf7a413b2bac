# Thin wrappers over the scripts and CMake presets. Each target installs what
# is missing first (scripts/setup), so these work on a fresh Debian 12 machine.
SHELL := /bin/bash
.PHONY: all build demo test unit-tests e2e-tests launcher bench fuzz sanitize clean

all: build

build:
	scripts/build

# make launcher APP=DIR [LAUNCH='.\corvanta.exe'] OUT=FILE.exe
# make launcher ARCHIVE=FILE OUT=FILE.exe
# Optional: ICON=file.ico VERSION=1.2.3.4 PRODUCT_NAME=... DESCRIPTION=... QUALITY=11 WINDOW=22
launcher:
	scripts/make-launcher $(if $(APP),--app "$(APP)") $(if $(ARCHIVE),--archive "$(ARCHIVE)") \
	  --out "$(OUT)" $(if $(LAUNCH),--launch '$(LAUNCH)') $(if $(ICON),--icon "$(ICON)") \
	  $(if $(VERSION),--version "$(VERSION)") $(if $(PRODUCT_NAME),--product-name "$(PRODUCT_NAME)") \
	  $(if $(DESCRIPTION),--description "$(DESCRIPTION)") $(if $(QUALITY),--quality "$(QUALITY)") \
	  $(if $(WINDOW),--window "$(WINDOW)")

demo:
	scripts/demo

test: build
	ctest --preset native -j 4
	python3 -m unittest discover -s tests/e2e -t . -p 'test_*.py' -v

bench:
	scripts/setup --bench
	bench/run

fuzz:
	scripts/setup --fuzz
	fuzz/run $(if $(SECONDS_PER_TARGET),$(SECONDS_PER_TARGET),60)

clean:
	rm -rf build/native build/windows build/asan build/fuzz build/demo build/launchers
