# Front door; the real build is CMake.
# Progress only: no "Entering directory" lines from the makes CMake runs.
MAKEFLAGS += --no-print-directory
JOBS ?= 2
# Compiler warnings are errors in every build made here (and so in CI);
# WERROR=OFF turns that off for a build with another compiler.
WERROR ?= ON
BUILD ?= build
RELEASE ?= build-release
PREFIX ?= /usr/local
# The version to build and package where there is no git checkout (make deb).
TOLVEX_VERSION ?=
TOLVEX_COMMIT ?=

.PHONY: deps build release test tsan demo bench fuzz install deb deb-test format-check clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON -DTOLVEX_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

release: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTOLVEX_TESTS=OFF -DTOLVEX_WERROR=$(WERROR) \
	  "-DTOLVEX_VERSION=$(TOLVEX_VERSION)" "-DTOLVEX_COMMIT=$(TOLVEX_COMMIT)" >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target tolvex

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_TSAN=ON -DTOLVEX_WERROR=$(WERROR) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS)

demo: release
	@scripts/demo.sh $(RELEASE)/tolvex

bench: release
	@scripts/install-deps.sh --bench
	@bench/run.sh $(RELEASE)/tolvex

fuzz:
	@scripts/install-deps.sh --fuzz
	@scripts/fuzz.sh

# The binary, completions, man pages, systemd units and their option files
# (cmake/install_generated.cmake says where).
install: release
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix $(PREFIX)

# The Debian package, build-release/tolvex_<version>_<arch>.deb (the one there).
deb: release
	@scripts/install-deps.sh --deb
	@rm -f $(RELEASE)/tolvex_*.deb
	@cd $(RELEASE) && cpack -G DEB > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(RELEASE)/tolvex_*.deb

# What the package holds, and lintian's verdict on it.
deb-test: deb
	@scripts/install-deps.sh --deb-test
	@tests/deploy/deb_test.sh $(RELEASE)/tolvex_*.deb

# The container image (Containerfile), built with podman; base images are
# made from the Debian archive when no registry is at hand
# (scripts/make-base-images.sh); podman's flags for this kind of machine are
# in scripts/podman.sh. The version is the Debian package's, which is what
# `tolvex version` in the image says (make image IMAGE_VERSION=V gives another).
IMAGE ?= tolvex
IMAGE_VERSION ?=
IMAGE_SOURCE ?= https://git.hvlt.dev/brennix/tolvex
.PHONY: image image-test

image:
	@scripts/install-deps.sh --image
	@scripts/make-base-images.sh
	@version='$(IMAGE_VERSION)'; \
	[ -n "$$version" ] || version=$$(cmake -DSRC=. -P cmake/deb_version.cmake 2>/dev/null) || version=0.0~unknown; \
	commit=$$(git rev-parse HEAD 2>/dev/null) || commit=unknown; \
	scripts/podman.sh build -f Containerfile \
	  --build-arg VERSION="$$version" --build-arg COMMIT="$$commit" \
	  --build-arg CREATED="$$(date -u +%Y-%m-%dT%H:%M:%SZ)" --build-arg SOURCE='$(IMAGE_SOURCE)' \
	  -t $(IMAGE):latest -t "$(IMAGE):$$(echo "$$version" | tr '+~' --)" .

image-test: image
	@tests/image/image_test.sh $(IMAGE):latest

format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

clean:
	rm -rf $(BUILD) $(RELEASE) build-tsan build-fuzz
