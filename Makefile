# Two commands matter: `make run` and `make test`. Both install what is
# missing first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build daemon run run-cluster install deb test test-sanitize test-tsan fuzz fuzz-smoke bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the daemon, so the first start does not wait for the tests.
daemon: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target tandrel -j $(JOBS)

run: daemon
	@mkdir -p run
	@[ -f run/tandrel.conf ] || { cp demo/tandrel.conf run/tandrel.conf; chmod 600 run/tandrel.conf; echo "Demo configuration written to run/tandrel.conf"; }
	cd run && exec ../$(BUILD)/tandrel

# Two instances of the demo configuration on one local Redis, as one router
# (in ./run-cluster/: redis/, a/, b/). Overridable: CLUSTER_DIR, SMPP_PORT_A,
# SMPP_PORT_B, API_PORT_A, API_PORT_B, REDIS_PORT (see the script). With
# TANDREL=path that executable runs and nothing is built. The script replaces
# the recipe's shell, so that make waits for its orderly stop on a signal.
run-cluster: $(if $(TANDREL),,daemon)
	@exec env TANDREL="$(abspath $(or $(TANDREL),$(BUILD)/tandrel))" scripts/run-cluster.sh

# The executable, the systemd unit and an example configuration under
# $(DESTDIR)$(PREFIX) (bin/, lib/systemd/system/, share/doc/tandrel/).
install: daemon
	scripts/install.sh $(BUILD)/tandrel "$(DESTDIR)" "$(PREFIX)"

# A Debian package in $(BUILD)/ (dpkg-deb; see packaging/).
deb: daemon
	@scripts/build-deb.sh $(BUILD)/tandrel $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DTANDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The same suite under ThreadSanitizer (not part of CI: slower).
test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DTANDREL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"

fuzz: deps
	cmake -S . -B build-fuzz -DTANDREL_FUZZ=ON -DTANDREL_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz --target fuzzers -j $(JOBS)

# Runs every fuzz target briefly from its seed corpus.
fuzz-smoke: fuzz
	@scripts/fuzz-smoke.sh build-fuzz/fuzz $(or $(SECONDS_EACH),20)

# Not part of test: prints the benchmark table (a few minutes).
bench: build
	@scripts/bench.sh $(BUILD)
	@if command -v redis-server >/dev/null; then scripts/bench-redis.sh $(BUILD); fi
	@$(BUILD)/tandrel-bench rate-share
	@scripts/bench-http.sh $(BUILD)
	@scripts/bench-webhook.sh $(BUILD)

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
