# Entry points for a fresh Debian 12 machine. Run as root (or with sudo).
#   make run    install what is missing, build, serve the demo settings in run/ on port 8080
#   make test   install what is missing, build, run every test through CTest
#               (the peers, the browser page and short fuzz runs included)
#   make asan   the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make tsan   the whole suite under ThreadSanitizer
#   make fuzz   each fuzz target for FUZZ_SECONDS (default 300)
#   make reliability  the server under each attack and a soak, with the figures
#   make bench  the load bench against nginx and raw SQLite, then the micro-benchmarks
#   make package  the Debian package (build/varnholtsample_<version>_amd64.deb)
#   make screenshot  refresh docs/web-page.png, the README's picture of the page
#   make build  build only
BUILD_DIR ?= build
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
FUZZ_TARGETS = request args rights token unseal settings

.PHONY: screenshot build run test deps deps-test deps-bench package configure clean bench fuzz-build fuzz asan tsan reliability

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --test

deps-bench:
	@bash scripts/install-deps.sh --bench

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release > /dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps configure web/node_modules/libsodium-wrappers
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target varnholtsample varnholtsample-call
	@bash scripts/prepare-run.sh run
	@VARNHOLTSAMPLE_HOME=$(CURDIR)/run $(BUILD_DIR)/varnholtsample -c

# The fuzz targets, built with clang, AddressSanitizer and UBSan.
fuzz-build: deps-test
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVARNHOLT_SANITIZE=fuzzer > /dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

test: deps-test web/node_modules/playwright-core fuzz-build
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DVARNHOLT_FUZZ_DIR=$(CURDIR)/$(FUZZ_DIR) > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 2

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  bash scripts/fuzz.sh $(FUZZ_DIR)/fuzz_$$t fuzz/corpus/$$t $(FUZZ_SECONDS) || exit 1; \
	done

# Sanitizer runs of the whole suite, each in a build folder of its own. A report
# from any process the tests start fails the run and is printed
# (scripts/sanitize-test.sh).
asan: deps-test web/node_modules/playwright-core
	@JOBS=$(JOBS) bash scripts/sanitize-test.sh address

tsan: deps-test web/node_modules/playwright-core
	@JOBS=$(JOBS) bash scripts/sanitize-test.sh thread

web/node_modules/playwright-core: web/package.json web/package-lock.json
	@cd web && npm ci --no-audit --no-fund

# The page's sealing library, served from web/ (make run needs no test tools).
web/node_modules/libsodium-wrappers: web/package.json web/package-lock.json
	@cd web && npm ci --omit=dev --no-audit --no-fund

screenshot: deps-test web/node_modules/playwright-core configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target varnholtsample
	@bash scripts/refresh-screenshot.sh $(BUILD_DIR)

# The load bench (server against nginx and raw SQLite; bench/README.md), then
# the micro-benchmarks. BENCH_SECONDS and BENCH_ROUNDS set its length.
bench: deps-bench configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@bash bench/run.sh $(BUILD_DIR)
	@$(BUILD_DIR)/varnholt_bench

# The figures of docs/reliability.md: each attack and a soak of SOAK_SECONDS.
SOAK_SECONDS ?= 60
reliability: build
	@$(BUILD_DIR)/varnholt_reliability $(BUILD_DIR)/varnholtsample --soak-seconds $(SOAK_SECONDS) --latency-targets --long

package: deps configure web/node_modules/libsodium-wrappers
	@bash scripts/install-deps.sh --package
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target varnholtsample_packaged varnholtsample-call package_doc
	@cd $(BUILD_DIR) && cpack
	@lintian --tag-display-limit 0 $(BUILD_DIR)/varnholtsample_*_amd64.deb

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) build-asan build-tsan
