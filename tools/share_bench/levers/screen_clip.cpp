// Screen-like I420 frames on standard output for the encoder lever runs (encoder_levers.sh): lines
// of text-like dark blocks and a few coloured pictures on white, as the share benchmark's painter
// draws them, scrolled 4 pixels a frame ("moving") or one picture repeated ("still").
//   screen_clip WIDTH HEIGHT FRAMES STILL(0|1) > clip.yuv
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include <algorithm>
#include <cstdint>
int main(int argc, char** argv) {
  int W = atoi(argv[1]), H = atoi(argv[2]), N = atoi(argv[3]), still = atoi(argv[4]);
  int PH = 2 * H;
  std::vector<uint8_t> Y((size_t)W * PH * 2, 250), U((size_t)W / 2 * PH, 128), V((size_t)W / 2 * PH, 128);
  auto rect = [&](int x, int y, int w, int h, int yy, int uu, int vv) {
    for (int r = y; r < y + h && r < 2 * PH; ++r) for (int c = x; c < x + w && c < W; ++c) {
      Y[(size_t)r * W + c] = yy; if (r % 2 == 0 && c % 2 == 0 && r / 2 < PH) { U[(size_t)(r / 2) * (W / 2) + c / 2] = uu; V[(size_t)(r / 2) * (W / 2) + c / 2] = vv; } }
  };
  int scale = W / 640 > 0 ? W / 640 : 1;
  for (int copy = 0; copy < 2; ++copy) {
    std::mt19937 g(11); int top = copy * PH;
    for (int y = 8; y + 14 < PH; y += 11 * scale) {
      if (g() % 9 == 0) { int h = (33 + g() % 30) * scale; if (y + h >= PH) break;
        for (int x = 20; x < W - 100; x += (90 + g() % 100) * scale) rect(x, top + y, 70 * scale, h, 40 + g() % 180, 60 + g() % 140, 60 + g() % 140);
        y += h; continue; }
      for (int x = 20; x < W - 80;) { int w = (6 + g() % 45) * scale / 2 + 2; rect(x, top + y, w, 6 * scale / 2 + 3, 35, 128, 128); x += w + 4 * scale / 2 + 1; }
    }
  }
  std::vector<uint8_t> out((size_t)W * H * 3 / 2);
  for (int n = 0; n < N; ++n) {
    int off = still ? 0 : (n * 4) % PH; off &= ~1;
    for (int r = 0; r < H; ++r) std::copy_n(&Y[(size_t)(r + off) * W], W, &out[(size_t)r * W]);
    for (int r = 0; r < H / 2; ++r) { std::copy_n(&U[(size_t)(r + off / 2) * (W / 2)], W / 2, &out[(size_t)W * H + (size_t)r * W / 2]);
      std::copy_n(&V[(size_t)(r + off / 2) * (W / 2)], W / 2, &out[(size_t)W * H * 5 / 4 + (size_t)r * W / 2]); }
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 0;
  }
}
