# Entry points for a fresh Debian 12 machine. Run as root (or with sudo).
#   make run    install what is missing, build, serve the demo settings in run/ on port 8080
#   make test   install what is missing, build, run every test through CTest
#   make build  build only
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: build run test deps deps-test configure clean bench

deps:
	@bash scripts/install-deps.sh

deps-test:
	@bash scripts/install-deps.sh --test

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release > /dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target varnholtsample
	@bash scripts/prepare-run.sh run
	@VARNHOLTSAMPLE_HOME=$(CURDIR)/run $(BUILD_DIR)/varnholtsample -c

test: deps-test web/node_modules/playwright-core configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j 2

web/node_modules/playwright-core: web/package.json web/package-lock.json
	@cd web && npm ci --no-audit --no-fund

bench: build
	@$(BUILD_DIR)/varnholt_bench

clean:
	rm -rf $(BUILD_DIR)
