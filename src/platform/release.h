// Giving memory back while a run goes on.
#pragma once

// Frees what a vector or string holds: `v = {}` empties it but keeps its capacity.
template <typename Container>
void release(Container& c) {
    Container().swap(c);
}
