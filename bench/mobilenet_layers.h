#ifndef BENCH_MOBILENET_LAYERS_H
#define BENCH_MOBILENET_LAYERS_H

#include <vector>

struct mobilenet_layer {
  bool depthwise;
  int stride;
  int channels;  // output channels
};

// MobileNet v1 on a 224 x 224 x 3 input: the 3 x 3 stride-2 stem, thirteen depthwise and
// pointwise pairs, and the classifier as a 1 x 1 convolution of 1000 channels.
inline std::vector<mobilenet_layer> mobilenet_layers() {
  std::vector<mobilenet_layer> l = {{false, 2, 32}};
  const int blocks[13][2] = {{1, 64},  {2, 128}, {1, 128}, {2, 256}, {1, 256},  {2, 512}, {1, 512},
                             {1, 512}, {1, 512}, {1, 512}, {1, 512}, {2, 1024}, {1, 1024}};
  for (const auto& b : blocks) {
    l.push_back({true, b[0], 0});
    l.push_back({false, 1, b[1]});
  }
  l.push_back({false, 1, 1000});
  return l;
}

#endif
