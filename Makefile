# Front door; the real build is CMake.
# Progress only: no "Entering directory" lines from the makes CMake runs.
MAKEFLAGS += --no-print-directory
JOBS ?= 2
BUILD ?= build
RELEASE ?= build-release
PREFIX ?= /usr/local

.PHONY: deps build release test tsan demo bench fuzz install format-check clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

release: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTOLVEX_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target tolvex

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_TSAN=ON >/dev/null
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

install: release
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 0755 $(RELEASE)/tolvex $(DESTDIR)$(PREFIX)/bin/tolvex
	install -d $(DESTDIR)$(PREFIX)/share/bash-completion/completions $(DESTDIR)$(PREFIX)/share/zsh/site-functions $(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d
	$(RELEASE)/tolvex completion bash > $(DESTDIR)$(PREFIX)/share/bash-completion/completions/tolvex
	$(RELEASE)/tolvex completion zsh > $(DESTDIR)$(PREFIX)/share/zsh/site-functions/_tolvex
	$(RELEASE)/tolvex completion fish > $(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d/tolvex.fish
	install -d $(DESTDIR)$(PREFIX)/share/man/man1
	$(RELEASE)/tolvex __man $(DESTDIR)$(PREFIX)/share/man/man1

format-check: deps
	@clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

clean:
	rm -rf $(BUILD) $(RELEASE) build-tsan build-fuzz
