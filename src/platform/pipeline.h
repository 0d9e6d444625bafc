// The one ordered pipeline: items 0 .. n - 1 made by workers of the pool in any order, and taken
// by the caller's thread in order (the pages of a stack into one file that takes them so). At most
// `window` items are made ahead of the one taken next, so that memory stays a few items whatever
// n is. Where no worker can be had, the caller makes and takes each item in turn.
//
//   run_ordered(pages.size(), workers, window,
//               [&](size_t k, std::vector<uint8_t>& pixels) { return mark(k, pixels); },   // any thread
//               [&](size_t k, std::vector<uint8_t>& pixels) { return write(k, pixels); }); // in order
//
// Without `take`, each item is finished where it is made, in any order (`make` writes it too), and
// `window` bounds the items in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// "" or why not. `item` is a buffer that the pipeline keeps and hands on: its memory is reused.
using PipelineStep = std::function<std::string(size_t k, std::vector<uint8_t>& item)>;

// "" or the failure of the first item that failed, whatever the workers' timing. What a worker's
// `make` throws is that item's failure.
std::string run_ordered(size_t n, unsigned workers, size_t window, const PipelineStep& make, const PipelineStep& take);
