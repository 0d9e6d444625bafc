# Thin wrapper around CMake; everything is built in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

# The whole test suite runs a second time under these sanitizers (gcc); any report fails it.
ASAN_BUILD ?= build-asan
SANITIZE = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer

# libFuzzer needs clang.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
FUZZ_TARGETS = fuzz_arrayfile fuzz_run

.PHONY: all build build-asan test demo fuzz clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)"

build-asan: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: build
	@mkdir -p $(BUILD)/demo
	@cp examples/blobs.arr examples/blobs-centres.arr $(BUILD)/demo/
	@echo '$$ centremark x 2 1 $(BUILD)/demo/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null'
	@status=0; ./$(BUILD)/centremark x 2 1 $(BUILD)/demo/ 12 blobs.arr blobs-centres.arr marked.arr </dev/null || status=$$?; \
	  echo "(exit status $$status)"; \
	  echo "marked image: $(BUILD)/demo/marked.arr"

$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCENTREMARK_FUZZ=ON -DBUILD_TESTING=OFF

# Each target runs FUZZ_SECONDS from the committed corpus; new inputs gather in $(FUZZ_BUILD)/corpus,
# findings in $(FUZZ_BUILD)/findings (copy each into fuzz/corpus/<target>/ once fixed).
fuzz: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "== $$t, $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -malloc_limit_mb=64 -rss_limit_mb=512 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
