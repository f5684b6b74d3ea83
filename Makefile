# Tarnovex: make | make test | make demo | make bench | make install
BUILD  ?= build
ASAN   ?= build-asan
FUZZ   ?= build-fuzz
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 5

.PHONY: all deps build test test-release test-asan fuzz demo bench install clean

all: build

# The one install step: the Debian packages everything here needs, where missing.
deps:
	@bash .ci/deps.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) test-release test-asan fuzz

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNOVEX_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

fuzz:
	CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNOVEX_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS)
	mkdir -p $(FUZZ)/corpus
	$(FUZZ)/fuzz_records -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  $(FUZZ)/corpus tests/fuzz/corpus
	mkdir -p $(FUZZ)/corpus-netcdf
	LSAN_OPTIONS=suppressions=tests/fuzz/netcdf_leaks.supp $(FUZZ)/fuzz_netcdf \
	  -max_total_time=$(FUZZ_SECONDS) -max_len=4500000 -timeout=20 -rss_limit_mb=2048 \
	  -artifact_prefix=$(FUZZ)/ $(FUZZ)/corpus-netcdf tests/fuzz/corpus_netcdf tests/grid/data/netcdf

demo: deps
	$(MAKE) build
	@bash data/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

install: build
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 755 $(BUILD)/tarnovex $(DESTDIR)$(PREFIX)/bin/tarnovex
	install -m 755 $(BUILD)/calculator/spei $(DESTDIR)$(PREFIX)/bin/spei
	install -m 755 $(BUILD)/grid/tarnovex-grid $(DESTDIR)$(PREFIX)/bin/tarnovex-grid
	install -d $(DESTDIR)$(PREFIX)/share/man/man1
	install -m 644 man/tarnovex.1 man/spei.1 man/tarnovex-grid.1 $(DESTDIR)$(PREFIX)/share/man/man1/

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
