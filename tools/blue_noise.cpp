// Makes the 64 x 64 blue-noise threshold matrix that positional dithering
// ships in lib/blue_noise_64.inc, by Ulichney's void-and-cluster
// method: a pattern's points repel one another through a Gaussian filter on
// the torus, so every threshold's set of cells is spread evenly and tiles
// without seams. Deterministic: a fixed generator seeds the first pattern,
// ties go to the lowest cell.
//   usage: c++ -std=c++20 -O2 -o blue_noise tools/blue_noise.cpp &&
//          ./blue_noise > lib/blue_noise_64.inc
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int SIDE = 64;
constexpr int CELLS = SIDE * SIDE;
constexpr double SIGMA = 1.5;

struct Field {
  std::vector<double> kernel;  // by toroidal offset, dy * SIDE + dx
  std::vector<double> energy = std::vector<double>(CELLS, 0.0);
  std::vector<char> set = std::vector<char>(CELLS, 0);

  Field() : kernel(CELLS) {
    for (int dy = 0; dy < SIDE; ++dy) {
      for (int dx = 0; dx < SIDE; ++dx) {
        const int y = std::min(dy, SIDE - dy), x = std::min(dx, SIDE - dx);
        kernel[dy * SIDE + dx] = std::exp(-(x * x + y * y) / (2 * SIGMA * SIGMA));
      }
    }
  }
  void flip(int cell, bool on) {
    set[cell] = on ? 1 : 0;
    const double sign = on ? 1 : -1;
    const int cy = cell / SIDE, cx = cell % SIDE;
    for (int y = 0; y < SIDE; ++y) {
      for (int x = 0; x < SIDE; ++x) {
        energy[y * SIDE + x] += sign * kernel[(y - cy + SIDE) % SIDE * SIDE + (x - cx + SIDE) % SIDE];
      }
    }
  }
  // The set cell where points crowd most, or the free cell in the largest void.
  int extreme(bool ofSet) const {
    int best = -1;
    for (int cell = 0; cell < CELLS; ++cell) {
      if ((set[cell] != 0) != ofSet) continue;
      if (best < 0 || (ofSet ? energy[cell] > energy[best] : energy[cell] < energy[best])) best = cell;
    }
    return best;
  }
};

}  // namespace

int main() {
  // The first pattern: a tenth of the cells, chosen by a fixed LCG, then
  // relaxed by moving the tightest cluster's point to the largest void
  // until that point would return where it came from.
  Field field;
  std::uint32_t state = 1;
  int points = 0;
  while (points < CELLS / 10) {
    state = state * 1664525u + 1013904223u;
    const int cell = static_cast<int>(state >> 20);
    if (field.set[cell] != 0) continue;
    field.flip(cell, true);
    ++points;
  }
  for (;;) {
    const int cluster = field.extreme(true);
    field.flip(cluster, false);
    const int hole = field.extreme(false);
    field.flip(hole, true);
    if (hole == cluster) break;
  }
  std::vector<int> rank(CELLS, -1);
  // Below the first pattern's count: its points removed, tightest first.
  Field down = field;
  for (int r = points - 1; r >= 0; --r) {
    const int cluster = down.extreme(true);
    down.flip(cluster, false);
    rank[cluster] = r;
  }
  // From there up: the largest void filled each time (the free cells'
  // tightest cluster, as the filter's sum is the same everywhere).
  for (int r = points; r < CELLS; ++r) {
    const int hole = field.extreme(false);
    field.flip(hole, true);
    rank[hole] = r;
  }
  std::printf("// 64 x 64 blue-noise thresholds by void and cluster, row by row; made by tools/blue_noise.cpp.\n");
  for (int cell = 0; cell < CELLS; ++cell) std::printf("%d,%c", rank[cell], cell % 16 == 15 ? '\n' : ' ');
  return 0;
}
