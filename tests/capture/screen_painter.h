#pragma once
// Paints known colours over the whole test screen from a client of its own: an override-redirect
// window covering the root, split into vertical bands.
#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace quenlo::test {

class ScreenPainter {
public:
    struct Band {
        int x = 0, width = 0;
        std::uint32_t rgb = 0;
    };
    // Throws std::runtime_error when the display cannot be opened.
    ScreenPainter();
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    void paint(const std::vector<Band>& bands);

private:
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    int width_ = 0, height_ = 0;
};

} // namespace quenlo::test
