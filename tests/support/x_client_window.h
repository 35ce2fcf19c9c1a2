#pragma once
// A small X client for input tests: one top-level window on its own connection that holds the
// keyboard focus and records the key, button and motion events it receives, with each key event
// resolved to its keysym and character from the server's current keyboard mapping.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace quenlo::test {

struct XInputEvent {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
    Kind kind;
    unsigned long keysym = 0; // key events: level chosen by the Shift state
    char32_t character = 0;   // key events: the character the keysym types, 0 for none
    unsigned button = 0;      // button events
    int rootX = 0, rootY = 0;
};

class XClientWindow {
public:
    // Opens the display (nullptr: $DISPLAY), maps a window at the given root position, and gives
    // it the input focus. Throws std::runtime_error when the display cannot be opened.
    XClientWindow(const char* display, int x, int y, int width, int height);
    ~XClientWindow();
    XClientWindow(const XClientWindow&) = delete;
    XClientWindow& operator=(const XClientWindow&) = delete;

    Display* display() const { return display_; }
    unsigned long window() const { return window_; }

    // Reads events until `done` says enough or the real-time limit ends; answers every recorded
    // event so far (also kept in events()).
    const std::vector<XInputEvent>& waitFor(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));
    const std::vector<XInputEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

    // The characters of the key presses received, as UTF-8.
    std::string typedText() const;

    // The pointer position on the root window, and whether any key or pointer button is down
    // (asked on this client's own connection).
    std::pair<int, int> pointer() const;
    bool anyKeyDown() const;
    bool anyButtonDown() const;

private:
    void pump(int timeoutMs);
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    std::vector<XInputEvent> events_;
};

// The character a keysym types (any keysym set; of the control characters Return and Tab), 0 when
// it types none.
char32_t keysymCharacter(unsigned long keysym);

} // namespace quenlo::test
