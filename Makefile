# Thin wrapper around CMake; everything is built in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build test demo bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@mkdir -p $(BUILD)/demo
	@cp examples/blobs.arr examples/blobs-centres.arr $(BUILD)/demo/
	@echo '$$ centremark x 2 1 $(BUILD)/demo/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null'
	@status=0; ./$(BUILD)/centremark x 2 1 $(BUILD)/demo/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null || status=$$?; \
	  echo "(exit status $$status)"; \
	  echo "marked image: $(BUILD)/demo/marked.arr"

# Timings against cp and other tools on full-size workloads: minutes, and about 3 GiB under /tmp.
bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
