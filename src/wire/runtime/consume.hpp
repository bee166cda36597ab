#pragma once
// Decoders that own a freshly parsed tree and read each value of it once.

namespace velk::wire::codec {

// While one is alive on this thread, strings are moved out of the values being read instead of
// copied.
class ConsumeTree {
public:
    ConsumeTree();
    ~ConsumeTree();
    ConsumeTree(const ConsumeTree&) = delete;
    ConsumeTree& operator=(const ConsumeTree&) = delete;

private:
    bool previous_;
};

}  // namespace velk::wire::codec
