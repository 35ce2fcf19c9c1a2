// Input injection on an X display through the XTest extension. Each Windows-layout record is
// translated: relative and absolute pointer motion, buttons 1-3 and 8-9, the wheel as clicks of
// buttons 4/5 (6/7 horizontal) per 120 units, virtual keys through their X keysyms, and Unicode
// code units as the characters they are, whatever modifiers and locks are in effect: through the
// layout's own key where one of its levels types the character, with the modifiers and locks
// changed just around the press to reach that level (see layoutPressFor), else through spare
// keycodes (bound ahead at open to likely characters the layout lacks, the rest on demand; see
// keycodeFor). Key and button state come from XQueryKeymap and XQueryPointer; the desktop counts
// as interactive while the display connection is open.
//
// The connection is private to one port and every Xlib call runs under the port's mutex. X errors
// and a lost connection on our displays are recorded instead of ending the process (Xlib's
// default handlers call exit()). A request the server refuses fails the record that sent it: the
// error's serial number tells which record that was.
#include "quenlo/platform/input_port.h"
#include "quenlo/platform/xtest_input_port.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace quenlo::platform {

namespace {

// --- X error routing --------------------------------------------------------------------------

// The protocol errors of one display since the port last looked. Written by the error handler,
// which runs inside an Xlib call of the port (so on the port's thread), read by the port; both
// under registryMutex.
struct XErrorLog {
    unsigned count = 0;
    unsigned long firstSerial = 0; // lowest request serial among them; 0: none
};

std::mutex registryMutex;
std::map<Display*, XErrorLog*> registeredDisplays;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;
bool handlersInstalled = false;

bool isRegistered(Display* display)
{
    std::lock_guard lock(registryMutex);
    return registeredDisplays.count(display) > 0;
}

int routeXError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(registryMutex);
        auto it = registeredDisplays.find(display);
        if (it != registeredDisplays.end()) {
            XErrorLog& log = *it->second;
            ++log.count;
            if (log.firstSerial == 0 || event->serial < log.firstSerial)
                log.firstSerial = event->serial;
            return 0;
        }
    }
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

// Xlib's default connection-error handler exits the process. For our displays it only returns;
// the display's exit handler (set per display) then marks the port as lost.
int routeXIOError(Display* display)
{
    if (isRegistered(display))
        return 0;
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

void registerDisplay(Display* display, XErrorLog* errors)
{
    std::lock_guard lock(registryMutex);
    if (!handlersInstalled) {
        handlersInstalled = true;
        previousErrorHandler = XSetErrorHandler(routeXError);
        previousIOErrorHandler = XSetIOErrorHandler(routeXIOError);
    }
    registeredDisplays[display] = errors;
}

void unregisterDisplay(Display* display, XErrorLog* errors)
{
    // A display opened meanwhile at the same address belongs to someone else.
    std::lock_guard lock(registryMutex);
    auto it = registeredDisplays.find(display);
    if (it != registeredDisplays.end() && it->second == errors)
        registeredDisplays.erase(it);
}

// --- Virtual keys -----------------------------------------------------------------------------

struct VkSyms {
    KeySym primary = NoSymbol;     // what a key event injects
    KeySym extended = NoSymbol;    // what it injects with the extended flag (if different)
    std::vector<KeySym> state;     // every keysym whose key counts as this virtual key being down
};

VkSyms symsFor(std::int32_t vk)
{
    auto one = [](KeySym s) { return VkSyms{s, NoSymbol, {s}}; };
    if (vk >= 'A' && vk <= 'Z')
        return one(XK_a + (vk - 'A'));
    if (vk >= '0' && vk <= '9')
        return one(XK_0 + (vk - '0'));
    if (vk >= 0x60 && vk <= 0x69)
        return one(XK_KP_0 + (vk - 0x60));
    if (vk >= 0x70 && vk <= 0x87)
        return one(XK_F1 + (vk - 0x70));
    switch (vk) {
    case 0x08: return one(XK_BackSpace);
    case 0x09: return one(XK_Tab);
    case 0x0C: return one(XK_Clear);
    case 0x0D: return {XK_Return, XK_KP_Enter, {XK_Return, XK_KP_Enter}};
    case 0x10: return {XK_Shift_L, NoSymbol, {XK_Shift_L, XK_Shift_R}};
    case 0x11: return {XK_Control_L, XK_Control_R, {XK_Control_L, XK_Control_R}};
    case 0x12: return {XK_Alt_L, XK_Alt_R, {XK_Alt_L, XK_Alt_R}};
    case 0x13: return one(XK_Pause);
    case 0x14: return one(XK_Caps_Lock);
    case 0x1B: return one(XK_Escape);
    case 0x20: return one(XK_space);
    case 0x21: return one(XK_Prior);
    case 0x22: return one(XK_Next);
    case 0x23: return one(XK_End);
    case 0x24: return one(XK_Home);
    case 0x25: return one(XK_Left);
    case 0x26: return one(XK_Up);
    case 0x27: return one(XK_Right);
    case 0x28: return one(XK_Down);
    case 0x2C: return one(XK_Print);
    case 0x2D: return one(XK_Insert);
    case 0x2E: return one(XK_Delete);
    case 0x5B: return one(XK_Super_L);
    case 0x5C: return one(XK_Super_R);
    case 0x5D: return one(XK_Menu);
    case 0x6A: return one(XK_KP_Multiply);
    case 0x6B: return one(XK_KP_Add);
    case 0x6D: return one(XK_KP_Subtract);
    case 0x6E: return one(XK_KP_Decimal);
    case 0x6F: return one(XK_KP_Divide);
    case 0x90: return one(XK_Num_Lock);
    case 0x91: return one(XK_Scroll_Lock);
    case 0xA0: return one(XK_Shift_L);
    case 0xA1: return one(XK_Shift_R);
    case 0xA2: return one(XK_Control_L);
    case 0xA3: return one(XK_Control_R);
    case 0xA4: return one(XK_Alt_L);
    // Right Alt: AltGr where the layout has one (the level-3 shift), else plain right Alt.
    case 0xA5: return {XK_ISO_Level3_Shift, NoSymbol, {XK_ISO_Level3_Shift, XK_Alt_R}};
    case 0xBA: return one(XK_semicolon);
    case 0xBB: return one(XK_equal);
    case 0xBC: return one(XK_comma);
    case 0xBD: return one(XK_minus);
    case 0xBE: return one(XK_period);
    case 0xBF: return one(XK_slash);
    case 0xC0: return one(XK_grave);
    case 0xDB: return one(XK_bracketleft);
    case 0xDC: return one(XK_backslash);
    case 0xDD: return one(XK_bracketright);
    case 0xDE: return one(XK_apostrophe);
    default: return {};
    }
}

// Mouse-button virtual keys and their core pointer masks. The X buttons (back, forward) have no
// core mask, so their state reads as up.
unsigned buttonMaskFor(std::int32_t vk)
{
    switch (vk) {
    case 0x01: return Button1Mask;
    case 0x02: return Button3Mask;
    case 0x04: return Button2Mask;
    default: return 0;
    }
}

bool isMouseVirtualKey(std::int32_t vk) { return vk == 0x01 || vk == 0x02 || vk == 0x04 || vk == 0x05 || vk == 0x06; }

// The keysym of one Unicode code point: Latin-1 keysyms equal their code point, the usual control
// keys have their function keysyms, everything else is 0x01000000 + code point.
KeySym keysymForCodePoint(char32_t cp)
{
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
        return cp;
    switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: return 0x01000000 + cp;
    }
}

// The character a keysym stands for, whichever keysym set it comes from (a layout's Turkish
// letters are the legacy Latin-2/3 keysyms, its euro sign is EuroSign, a character the port binds
// is a Unicode keysym): 0 for none. Keypad keys and dead keys count as typing none, so text goes to
// the main keys.
char32_t keysymCharacter(KeySym sym)
{
    if (sym == NoSymbol || (sym >= XK_KP_Space && sym <= XK_KP_Equal) || (sym >= XK_dead_grave && sym <= 0xFE8F))
        return 0;
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
}

// The pixel of a normalised absolute coordinate (0 = first pixel, 65535 = last): the nearest one,
// round(v * (size - 1) / 65535), the inverse of how a pixel is normalised, so every pixel of the
// screen is reached and lands where it was aimed.
int absolutePixel(std::int32_t value, std::int64_t size)
{
    constexpr std::int64_t last = kAbsoluteRange - 1;
    const std::int64_t v = std::clamp<std::int64_t>(value, 0, last);
    return static_cast<int>((2 * v * (size - 1) + last) / (2 * last));
}

// The characters bound to spare keycodes when the port opens, most likely first: the Turkish
// letters, then printable ASCII, then the other Latin-1 letters. Those the layout types on any of
// its levels are skipped (they go through that key). A character bound before a client loads its
// keyboard map is never missed by it; one bound later can be (see keycodeFor).
std::vector<char32_t> likelyCharacters()
{
    std::vector<char32_t> out = {U'ç', U'ğ', U'ı', U'ö', U'ş', U'ü', U'Ç', U'Ğ', U'İ', U'Ö', U'Ş', U'Ü'};
    for (char32_t c = 0x21; c <= 0x7E; ++c)
        out.push_back(c);
    for (char32_t c = 0xC0; c <= 0xFF; ++c)
        if (c != 0xD7 && c != 0xF7 && std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(c);
    return out;
}

// Spares kept free at open for the characters that neither the layout nor the bound-ahead set
// carries (other alphabets, symbols such as the euro sign); a spare bound ahead is rebound only
// when none of these is free.
// Xvfb's default keymap (evdev rules, pc105, us: Xorg's default) leaves 19 keycodes empty: 12 go
// to the Turkish letters, 7 stay free, so up to 7 distinct such characters can be on their way
// to a slow client at once.
constexpr std::size_t kOnDemandSpares = 7;

bool isHighSurrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// --- The port ---------------------------------------------------------------------------------

class XTestInputPort final : public InputPort {
public:
    explicit XTestInputPort(const XTestPortOptions& options)
        : xButton1_(options.xButton1), xButton2_(options.xButton2),
          betweenMapReadAndWrite_(options.betweenMapReadAndWrite)
    {
        display_ = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
        if (!display_)
            throw InputPortUnavailable("input_display_unavailable");
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
            XCloseDisplay(display_);
            throw InputPortUnavailable("input_xtest_unavailable");
        }
        registerDisplay(display_, &protocolErrors_);
        XSetIOErrorExitHandler(display_, &XTestInputPort::onConnectionLost, this);
        // Our own requests must not be held back by a client that grabbed the server.
        XTestGrabControl(display_, True);
        findSpareKeycodes();
        bindSparesAhead();
    }

    ~XTestInputPort() override
    {
        std::lock_guard lock(mutex_);
        if (!lost_.load()) {
            // Give the borrowed keycodes back their empty binding, except any still held down.
            for (auto& spare : spares_) {
                if (spare.sym == NoSymbol || spare.down || boundSym(spare.code) != spare.sym)
                    continue;
                KeySym none[1] = {NoSymbol};
                XChangeKeyboardMapping(display_, spare.code, 1, none, 1);
            }
            XSync(display_, False);
        }
        // Closing a lost connection only frees it; Xlib sends nothing more on it.
        XCloseDisplay(display_);
        unregisterDisplay(display_, &protocolErrors_);
    }

    std::uint32_t sendInput(std::uint32_t count, const NativeInput* inputs, std::int32_t size) override
    {
        if (size != kNativeInputSize || (count > 0 && inputs == nullptr))
            return 0;
        for (std::uint32_t i = 0; i < count; ++i)
            if (inputs[i].type() != kInputMouse && inputs[i].type() != kInputKeyboard)
                return 0;
        std::lock_guard lock(mutex_);
        if (lost_.load())
            return 0;
        takeFirstErrorSerial(); // errors of earlier calls (queries) are not this call's
        // The serial of the first request of each record, so a refused request names its record.
        std::vector<unsigned long> firstRequest;
        firstRequest.reserve(count);
        std::uint32_t inserted = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            firstRequest.push_back(NextRequest(display_));
            const bool ok = inputs[i].type() == kInputMouse ? injectMouse(inputs[i]) : injectKey(inputs[i]);
            if (!ok)
                break;
            ++inserted;
        }
        // A refusal shows only once the server has answered: one round trip for the whole call,
        // and only when a request went out.
        if (count > 0 && NextRequest(display_) != firstRequest.front())
            XSync(display_, False);
        else
            XFlush(display_);
        drainEvents();
        const unsigned long refused = takeFirstErrorSerial();
        if (refused != 0 && !firstRequest.empty() && refused >= firstRequest.front()) {
            std::uint32_t record = 0;
            while (record + 1 < firstRequest.size() && firstRequest[record + 1] <= refused)
                ++record;
            inserted = std::min(inserted, record);
        }
        return lost_.load() ? 0 : inserted;
    }

    std::int16_t asyncKeyState(std::int32_t virtualKey) override
    {
        constexpr std::int16_t down = static_cast<std::int16_t>(0x8000);
        std::lock_guard lock(mutex_);
        if (lost_.load())
            return 0;
        if (isMouseVirtualKey(virtualKey)) {
            const unsigned mask = buttonMaskFor(virtualKey);
            if (mask == 0)
                return 0;
            Window root = 0, child = 0;
            int rootX = 0, rootY = 0, winX = 0, winY = 0;
            unsigned state = 0;
            XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &state);
            drainEvents();
            return !lost_.load() && (state & mask) ? down : 0;
        }
        const VkSyms syms = symsFor(virtualKey);
        if (syms.state.empty())
            return 0;
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        drainEvents();
        if (lost_.load())
            return 0;
        auto isDown = [&](KeyCode code) { return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0; };
        for (KeySym sym : syms.state) {
            if (isDown(XKeysymToKeycode(display_, sym)))
                return down;
            for (const auto& spare : spares_)
                if (spare.sym == sym && isDown(spare.code))
                    return down;
        }
        return 0;
    }

    bool interactiveDesktop() override { return !lost_.load(); }

private:
    struct Spare {
        KeyCode code = 0;
        KeySym sym = NoSymbol;
        std::uint64_t lastUse = 0;
        int down = 0; // presses not yet released through this keycode
        bool ahead = false; // bound at open, before any client could have loaded the map without it
    };

    // The lowest serial refused since the last call, or 0; clears the log.
    unsigned long takeFirstErrorSerial()
    {
        std::lock_guard lock(registryMutex);
        const unsigned long serial = protocolErrors_.firstSerial;
        protocolErrors_ = XErrorLog{};
        return serial;
    }

    static void onConnectionLost(Display*, void* self)
    {
        // Called inside an Xlib call on this port (so under its mutex); returning keeps the
        // process alive and leaves the connection marked as failed.
        static_cast<XTestInputPort*>(self)->lost_.store(true);
    }

    void findSpareKeycodes()
    {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display_, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return;
        for (int code = maxCode; code >= minCode; --code) {
            const KeySym* syms = map + (code - minCode) * perCode;
            if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; }))
                spares_.push_back(Spare{static_cast<KeyCode>(code)});
        }
        for (const auto& spare : spares_)
            spareCodes_.insert(spare.code);
        XFree(map);
    }

    // Binds the spares, but for kOnDemandSpares, to the likely characters the layout does not type
    // on any level. Done before the port sends any key, so a client that loads its keyboard map
    // when it reads its first key from us already has them; and done as one change of the map, so
    // a client that fetches the map meanwhile gets all of them or none, and every client is told
    // once.
    void bindSparesAhead()
    {
        if (spares_.size() <= kOnDemandSpares)
            return;
        const std::size_t aheadCount = spares_.size() - kOnDemandSpares;
        const int group = currentGroup();
        std::vector<std::pair<KeyCode, KeySym>> bindings;
        for (char32_t c : likelyCharacters()) {
            if (bindings.size() == aheadCount)
                break;
            const KeySym sym = keysymForCodePoint(c);
            if (layoutTypes(keysymCharacter(sym), group))
                continue;
            Spare& spare = spares_[bindings.size()];
            bindings.emplace_back(spare.code, sym);
            spare.sym = sym;
            spare.ahead = true;
        }
        bindSpares(bindings);
        XSync(display_, False);
        drainEvents();
    }

    // Binds each spare keycode to its keysym on both levels, as one change of the keyboard map
    // (one XKB map change over the span from the lowest to the highest keycode), so a client that
    // fetches the map meanwhile gets all of them or none. Without XKB: one core change per spare.
    void bindSpares(const std::vector<std::pair<KeyCode, KeySym>>& bindings)
    {
        if (bindAllAtOnce(bindings))
            return;
        for (const auto& [code, sym] : bindings) {
            KeySym syms[2] = {sym, sym};
            XChangeKeyboardMapping(display_, code, 2, syms, 1);
        }
    }

    // Binds each keycode (one without a symbol) to its keysym on both levels, in one XKB map
    // change over the span from the lowest to the highest keycode. The keys between them are sent
    // back as the server gave them, types included; the server is held from the read to the write,
    // so a change that another client makes to one of them meanwhile waits until after ours
    // instead of being undone by it.
    //
    // The key type is that of a letter (ALPHABETIC: Shift and Caps Lock choose between its two
    // levels), so a held Shift, a locked Caps Lock or a held level-3 shift still types the
    // character as it is: a client consumes Caps Lock in choosing the level. A key of one level, or
    // one whose type ignores Caps Lock, is upper-cased by the client's XLookupString under Caps
    // Lock.
    bool bindAllAtOnce(const std::vector<std::pair<KeyCode, KeySym>>& bindings)
    {
        if (bindings.empty())
            return true;
        struct ServerHeld {
            Display* display;
            explicit ServerHeld(Display* d) : display(d) { XGrabServer(display); }
            ~ServerHeld() { XUngrabServer(display); }
        } held(display_);
        XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb || !xkb->map || xkb->map->num_types <= XkbAlphabeticIndex) {
            if (xkb)
                XkbFreeKeyboard(xkb, 0, True);
            return false;
        }
        KeyCode low = bindings.front().first, high = low;
        for (const auto& [code, sym] : bindings) {
            low = std::min(low, code);
            high = std::max(high, code);
            // Space of its own first (an empty key may point at the shared empty slot), then the
            // shape: one group of two levels, both carrying the symbol, like the core binding.
            KeySym* syms = XkbResizeKeySyms(xkb, code, 2);
            if (!syms) {
                XkbFreeKeyboard(xkb, 0, True);
                return false;
            }
            XkbSymMapPtr map = &xkb->map->key_sym_map[code];
            map->kt_index[0] = XkbAlphabeticIndex;
            map->group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
            map->width = 2;
            syms[0] = sym;
            syms[1] = sym;
        }
        if (betweenMapReadAndWrite_)
            betweenMapReadAndWrite_(low, high);
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = low;
        changes.num_key_syms = static_cast<unsigned char>(high - low + 1);
        const bool sent = XkbChangeMap(display_, xkb, &changes) == True;
        XkbFreeKeyboard(xkb, 0, True);
        return sent;
    }

    bool isSpareCode(KeyCode code) const { return spareCodes_.count(code) > 0; }

    // The modifier keys the port may press around a text unit to reach a level: a Shift key, and
    // the level-3 shift (AltGr) where the layout has one, with the modifier bits they set. Read
    // again after the server announces a changed modifier or key map.
    struct LevelKeys {
        KeyCode shift = 0;
        KeyCode level3 = 0;
        unsigned level3Mask = 0;
        std::array<unsigned char, 256> modifierMap{}; // the core modifier bits of each keycode
    };

    const LevelKeys& levelKeys()
    {
        if (levelKeysStale_) {
            levelKeysStale_ = false;
            levelKeys_ = LevelKeys{};
            levelKeys_.shift = XKeysymToKeycode(display_, XK_Shift_L);
            if (levelKeys_.shift == 0)
                levelKeys_.shift = XKeysymToKeycode(display_, XK_Shift_R);
            const KeyCode level3 = XKeysymToKeycode(display_, XK_ISO_Level3_Shift);
            if (XModifierKeymap* modifiers = XGetModifierMapping(display_)) {
                for (int mod = 0; mod < 8; ++mod)
                    for (int i = 0; i < modifiers->max_keypermod; ++i) {
                        const KeyCode code = modifiers->modifiermap[mod * modifiers->max_keypermod + i];
                        levelKeys_.modifierMap[code] |= static_cast<unsigned char>(1u << mod);
                        if (code != 0 && code == level3 && levelKeys_.level3Mask == 0) {
                            levelKeys_.level3 = level3;
                            levelKeys_.level3Mask = 1u << mod;
                        }
                    }
                XFreeModifiermap(modifiers);
            }
        }
        return levelKeys_;
    }

    int currentGroup()
    {
        XkbStateRec state{};
        return XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    }

    // Which layout keys type which character, as a client decodes a press (XLookupString, so
    // Caps Lock's upper-casing of a level that does not use it counts), with the modifiers `mods`
    // and the group `group`. Built on first use per state; dropped when the map changes.
    const std::unordered_multimap<char32_t, KeyCode>& typedWith(unsigned mods, int group)
    {
        const std::uint64_t state = (static_cast<std::uint64_t>(group) << 32) | mods;
        auto found = typedCache_.find(state);
        if (found != typedCache_.end())
            return found->second;
        std::unordered_multimap<char32_t, KeyCode>& typed = typedCache_[state];
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display_, &minCode, &maxCode);
        for (int code = minCode; code <= maxCode; ++code) {
            const auto keycode = static_cast<KeyCode>(code);
            if (isSpareCode(keycode))
                continue;
            XKeyEvent press{};
            press.type = KeyPress;
            press.display = display_;
            press.keycode = keycode;
            press.state = XkbBuildCoreState(mods, group);
            KeySym sym = NoSymbol;
            char bytes[16] = {};
            XLookupString(&press, bytes, sizeof bytes, &sym, nullptr);
            if (const char32_t c = keysymCharacter(sym))
                typed.emplace(c, keycode);
        }
        return typed;
    }

    // The modifiers a text press may change to reach a level: Shift, Caps Lock and the level-3
    // shift (AltGr) where the layout has one.
    unsigned steeredModifiers() { return ShiftMask | LockMask | levelKeys().level3Mask; }

    // Whether some level of a layout key types `c` (in the group `group`).
    bool layoutTypes(char32_t c, int group)
    {
        if (c == 0)
            return false;
        const unsigned steered = steeredModifiers();
        for (unsigned mods = 0; mods <= steered; ++mods)
            if ((mods & ~steered) == 0 && typedWith(mods, group).count(c) > 0)
                return true;
        return false;
    }

    // How a text unit goes through a layout key: the key, and what changes just around its press
    // so that the modifiers and locks then in effect select the level that types the character.
    struct LayoutPress {
        KeyCode code = 0;
        std::vector<KeyCode> press;   // modifier keys pressed around the key's press
        std::vector<KeyCode> release; // held modifier keys let go around it and pressed again
        unsigned dropHeld = 0;        // the modifiers that letting those keys go must take away
        unsigned unlock = 0;          // locked modifiers unlocked around it and locked again
        unsigned lock = 0;            // modifiers locked around it and unlocked again
        unsigned unlatch = 0;         // latched modifiers cleared (the press would use them up)
    };

    // The down keys that hold the modifier `bit`: the modifier keys of that kind and the keys of
    // the modifier map (an AltGr key sets the level-3 modifier through its action, not the map).
    std::vector<KeyCode> keysHolding(unsigned bit, const char* keys)
    {
        const LevelKeys& level = levelKeys();
        std::vector<KeyCode> out;
        for (int code = 8; code < 256; ++code) {
            const auto keycode = static_cast<KeyCode>(code);
            if ((keys[code / 8] & (1 << (code % 8))) == 0 || isSpareCode(keycode))
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display_, keycode, 0, 0);
            const bool holds = (level.modifierMap[code] & bit) != 0
                || (bit == ShiftMask && (sym == XK_Shift_L || sym == XK_Shift_R))
                || (bit == LockMask && (sym == XK_Caps_Lock || sym == XK_Shift_Lock))
                || (bit == level.level3Mask && (sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch));
            if (holds)
                out.push_back(keycode);
        }
        return out;
    }

    // The layout key that types `wanted` and the changes around its press, as the keyboard stands
    // (`state`, keys down `keys`): the steered modifiers are set to each combination in turn,
    // fewest changes first, and the first layout key that types the character then is taken.
    // A modifier is added by pressing its key (not one already down), or for Caps Lock by locking
    // it; one is taken away by unlocking it, clearing its latch, or letting go of the keys that
    // hold it (`keep`: modifiers held where the port cannot let go of them, on another keyboard).
    // A key down already is not pressed again.
    LayoutPress layoutPressFor(char32_t wanted, const XkbStateRec& state, const char* keys, unsigned keep)
    {
        const LevelKeys& level = levelKeys();
        const unsigned steered = steeredModifiers();
        const unsigned mods = state.mods;
        auto isDown = [keys](KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
        std::vector<unsigned> targets;
        for (unsigned set = 0; set <= steered; ++set)
            if ((set & ~steered) == 0)
                targets.push_back((mods & ~steered) | set);
        std::stable_sort(targets.begin(), targets.end(), [&](unsigned a, unsigned b) {
            return std::popcount((a ^ mods) & steered) < std::popcount((b ^ mods) & steered);
        });
        for (const unsigned target : targets) {
            LayoutPress press;
            bool feasible = true;
            const unsigned add = target & ~mods;
            const unsigned drop = mods & ~target;
            for (const auto& [bit, key] : {std::pair{unsigned(ShiftMask), level.shift}, std::pair{level.level3Mask, level.level3}})
                if (bit != 0 && (add & bit)) {
                    if (key == 0 || isDown(key))
                        feasible = false;
                    else
                        press.press.push_back(key);
                }
            if (add & LockMask)
                press.lock |= LockMask;
            for (unsigned bit = 1; bit != 0 && bit <= drop; bit <<= 1) {
                if ((drop & bit) == 0)
                    continue;
                if (state.locked_mods & bit)
                    press.unlock |= bit;
                if (state.latched_mods & bit)
                    press.unlatch |= bit;
                if (state.base_mods & bit) {
                    const std::vector<KeyCode> holding = (keep & bit) ? std::vector<KeyCode>{} : keysHolding(bit, keys);
                    if (holding.empty())
                        feasible = false;
                    for (const KeyCode key : holding)
                        if (std::find(press.release.begin(), press.release.end(), key) == press.release.end())
                            press.release.push_back(key);
                    press.dropHeld |= bit;
                }
            }
            if (!feasible)
                continue;
            const auto [first, last] = typedWith(target, state.group).equal_range(wanted);
            for (auto it = first; it != last; ++it)
                if (!isDown(it->second)) {
                    press.code = it->second;
                    return press;
                }
        }
        return {};
    }

    // Presses the layout key of `press` for the text unit `unit` with the modifiers and locks it
    // needs, and puts every modifier, lock and held key back as it was right after the press (a
    // client reads the character from the press; the key's release later goes alone). Held keys
    // are let go with the server held, so no other client's input falls in between; a key held on
    // another keyboard does not go up for the port, and when a modifier it needed gone stays on,
    // nothing is typed (`applied` false) and everything is put back.
    bool pressOnLayout(std::uint16_t unit, const LayoutPress& press, bool* applied)
    {
        *applied = true;
        const bool letGo = !press.release.empty();
        if (letGo)
            XGrabServer(display_);
        if (press.unlock)
            XkbLockModifiers(display_, XkbUseCoreKbd, press.unlock, 0);
        if (press.lock)
            XkbLockModifiers(display_, XkbUseCoreKbd, press.lock, press.lock);
        if (press.unlatch)
            XkbLatchModifiers(display_, XkbUseCoreKbd, press.unlatch, 0);
        bool ok = true;
        std::vector<KeyCode> released;
        if (letGo) {
            for (const KeyCode key : press.release)
                ok = fakeKey(key, false) && ok;
            char keys[32] = {};
            XQueryKeymap(display_, keys);
            XkbStateRec state{};
            const bool known = XkbGetState(display_, XkbUseCoreKbd, &state) == Success;
            for (const KeyCode key : press.release)
                if ((keys[key / 8] & (1 << (key % 8))) == 0)
                    released.push_back(key);
            *applied = known && (state.mods & press.dropHeld) == 0;
        }
        if (*applied) {
            for (const KeyCode modifier : press.press)
                ok = ok && fakeKey(modifier, true);
            if (ok) {
                heldUnits_[unit] = press.code;
                ok = fakeKey(press.code, true);
            }
            for (auto modifier = press.press.rbegin(); modifier != press.press.rend(); ++modifier)
                ok = fakeKey(*modifier, false) && ok;
        }
        for (const KeyCode key : released)
            ok = fakeKey(key, true) && ok;
        if (press.lock)
            XkbLockModifiers(display_, XkbUseCoreKbd, press.lock, 0);
        if (press.unlock)
            XkbLockModifiers(display_, XkbUseCoreKbd, press.unlock, press.unlock);
        if (letGo)
            XUngrabServer(display_);
        return ok;
    }

    // Drops queued events (we select none, but MappingNotify reaches every client) and keeps
    // Xlib's keysym cache current.
    void drainEvents()
    {
        while (!lost_.load() && XEventsQueued(display_, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                levelKeysStale_ = true;
                typedCache_.clear();
            }
        }
    }

    // The symbol at level 0 of a keycode as the server has it now (a round trip: other clients,
    // another port among them, may rebind keycodes at any time).
    KeySym boundSym(KeyCode code)
    {
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display_, code, 1, &perCode);
        if (!map)
            return NoSymbol;
        const KeySym sym = perCode > 0 ? map[0] : NoSymbol;
        XFree(map);
        return sym;
    }

    // A spare keycode that types `sym` whatever modifiers are held: one already bound to it if
    // the binding still stands, else a free spare bound now: first one that has carried nothing
    // since open, then the least recently used one bound on demand, a spare bound ahead at open
    // only when no other is free. A spare that some other client has taken meanwhile is given up.
    //
    // Why bindings made after open are kept rare: an Xlib client (xev, xterm) decodes keys with
    // its own copy of the keyboard map, fetched when it looks up its first key event; it asks for
    // map change notices only afterwards, once its event queue runs empty. A spare bound in
    // between is never announced to it: it decodes the key with the binding it fetched, as no
    // symbol when the spare was empty then (the character is lost) or as the character the spare
    // carried before (a wrong character, which is worse). So the layout's own keys carry every
    // character they can, on any level; the likely characters the layout lacks are bound before
    // the first key is sent; and a spare that carried another character is the last choice.
    // Waiting for the client is no option: each typed character must be done within the screen
    // share's input lateness limit.
    KeyCode keycodeFor(KeySym sym)
    {
        for (auto& spare : spares_) {
            if (spare.sym != sym)
                continue;
            if (boundSym(spare.code) == sym) {
                spare.lastUse = ++useCounter_;
                return spare.code;
            }
            spare.sym = NoSymbol; // rebound by someone else; ours no longer
            break;
        }
        for (;;) {
            std::size_t best = spares_.size();
            for (std::size_t i = 0; i < spares_.size(); ++i)
                if (spares_[i].down == 0
                    && (best == spares_.size()
                        || std::make_pair(spares_[i].ahead, spares_[i].lastUse)
                            < std::make_pair(spares_[best].ahead, spares_[best].lastUse)))
                    best = i;
            if (best == spares_.size())
                return 0;
            Spare& spare = spares_[best];
            const KeySym current = boundSym(spare.code);
            if (current != NoSymbol && current != spare.sym) {
                spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(best));
                continue;
            }
            // Both levels carry the symbol, on a letter's key type, so no modifier or lock changes it.
            bindSpares({{spare.code, sym}});
            spare.sym = sym;
            spare.ahead = false;
            spare.lastUse = ++useCounter_;
            return spare.code;
        }
    }

    Spare* spareFor(KeyCode code)
    {
        for (auto& spare : spares_)
            if (spare.code == code)
                return &spare;
        return nullptr;
    }

    bool fakeKey(KeyCode code, bool press)
    {
        if (code == 0)
            return false;
        if (Spare* spare = spareFor(code))
            spare->down = press ? spare->down + 1 : std::max(0, spare->down - 1);
        return XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime) != 0;
    }

    bool click(unsigned button)
    {
        return XTestFakeButtonEvent(display_, button, True, CurrentTime) != 0
            && XTestFakeButtonEvent(display_, button, False, CurrentTime) != 0;
    }

    // Sends whole wheel clicks for the accumulated units; the rest (below one notch) waits.
    bool wheel(int axis, std::int32_t units, unsigned positiveButton, unsigned negativeButton)
    {
        std::int64_t total = static_cast<std::int64_t>(wheelRest_[axis]) + units;
        const std::int64_t clicks = total / kWheelDelta;
        wheelRest_[axis] = static_cast<std::int32_t>(total - clicks * kWheelDelta);
        const unsigned button = clicks > 0 ? positiveButton : negativeButton;
        for (std::int64_t n = clicks > 0 ? clicks : -clicks; n > 0; --n)
            if (!click(button))
                return false;
        return true;
    }

    bool injectMouse(const NativeInput& in)
    {
        const std::uint32_t flags = in.mouseFlags();
        bool ok = true;
        if (flags & kMouseMove) {
            if (flags & kMouseAbsolute) {
                const int screen = DefaultScreen(display_);
                const std::int64_t width = DisplayWidth(display_, screen);
                const std::int64_t height = DisplayHeight(display_, screen);
                const auto x = absolutePixel(in.mouseDx(), width);
                const auto y = absolutePixel(in.mouseDy(), height);
                ok = XTestFakeMotionEvent(display_, screen, x, y, CurrentTime) != 0;
            } else if (in.mouseDx() != 0 || in.mouseDy() != 0) {
                ok = XTestFakeRelativeMotionEvent(display_, in.mouseDx(), in.mouseDy(), CurrentTime) != 0;
            }
        }
        struct Edge {
            std::uint32_t flag;
            unsigned button;
            bool press;
        };
        const unsigned xButton = in.mouseData() == kXButton2 ? xButton2_ : xButton1_;
        const Edge edges[] = {
            {kMouseLeftDown, 1, true}, {kMouseLeftUp, 1, false},
            {kMouseRightDown, 3, true}, {kMouseRightUp, 3, false},
            {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
            {kMouseXDown, xButton, true}, {kMouseXUp, xButton, false},
        };
        for (const auto& edge : edges)
            if (ok && (flags & edge.flag))
                ok = XTestFakeButtonEvent(display_, edge.button, edge.press ? True : False, CurrentTime) != 0;
        const auto units = static_cast<std::int32_t>(in.mouseData());
        if (ok && (flags & kMouseWheel))
            ok = wheel(0, units, 4, 5); // positive: away from the user
        if (ok && (flags & kMouseHWheel))
            ok = wheel(1, units, 7, 6); // positive: to the right
        return ok;
    }

    bool injectKey(const NativeInput& in)
    {
        const std::uint32_t flags = in.keyFlags();
        const bool press = (flags & kKeyUp) == 0;
        if (flags & kKeyUnicode)
            return injectUnit(in.scanCode(), press);
        const std::uint16_t vk = in.virtualKey();
        const VkSyms syms = symsFor(vk);
        if (syms.primary == NoSymbol)
            return false;
        const std::uint32_t id = vk | ((flags & kKeyExtended) ? 0x10000u : 0u);
        if (!press) {
            // Release the keycode this key went down on, even if the binding moved since.
            auto held = heldKeys_.find(id);
            KeyCode code = 0;
            if (held != heldKeys_.end()) {
                code = held->second;
                heldKeys_.erase(held);
            } else {
                code = keycodeForVirtualKey(syms, flags);
            }
            return fakeKey(code, false);
        }
        const KeyCode code = keycodeForVirtualKey(syms, flags);
        if (code == 0)
            return false;
        heldKeys_[id] = code;
        return fakeKey(code, true);
    }

    KeyCode keycodeForVirtualKey(const VkSyms& syms, std::uint32_t flags)
    {
        const KeySym sym = (flags & kKeyExtended) && syms.extended != NoSymbol ? syms.extended : syms.primary;
        // Any keycode that carries the symbol is the key itself (a modifier must keep its role).
        if (KeyCode code = XKeysymToKeycode(display_, sym))
            return code;
        for (KeySym alternative : syms.state)
            if (KeyCode code = XKeysymToKeycode(display_, alternative))
                return code;
        return keycodeFor(sym);
    }

    // One UTF-16 code unit. A surrogate pair is joined into one character: the high unit is kept
    // until its low unit goes down.
    bool injectUnit(std::uint16_t unit, bool press)
    {
        if (isHighSurrogate(unit)) {
            if (press)
                pendingHigh_ = unit;
            return true;
        }
        if (!press) {
            auto held = heldUnits_.find(unit);
            if (held == heldUnits_.end())
                return true; // nothing of ours is down for it
            const KeyCode code = held->second;
            heldUnits_.erase(held);
            return fakeKey(code, false);
        }
        char32_t cp = unit;
        if (isLowSurrogate(unit)) {
            if (pendingHigh_ == 0)
                return true; // a lone low surrogate types nothing
            cp = 0x10000 + ((static_cast<char32_t>(pendingHigh_) - 0xD800) << 10) + (unit - 0xDC00);
        }
        pendingHigh_ = 0;
        if (heldUnits_.count(unit))
            return true; // already down; like a held key, no second press
        const KeySym sym = keysymForCodePoint(cp);
        const char32_t wanted = keysymCharacter(sym);
        // A second look only when a modifier to be taken away turned out to be held where the
        // port cannot let go of it.
        unsigned keep = 0;
        for (int attempt = 0; wanted != 0 && attempt < 2; ++attempt) {
            XkbStateRec state{};
            if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success)
                break;
            char keys[32] = {};
            XQueryKeymap(display_, keys);
            const LayoutPress press = layoutPressFor(wanted, state, keys, keep);
            if (press.code == 0)
                break;
            bool applied = false;
            const bool ok = pressOnLayout(unit, press, &applied);
            if (applied)
                return ok;
            keep |= press.dropHeld;
        }
        const KeyCode code = keycodeFor(sym);
        if (code == 0)
            return false;
        heldUnits_[unit] = code;
        return fakeKey(code, true);
    }

    std::mutex mutex_;
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    XErrorLog protocolErrors_;
    const unsigned xButton1_;
    const unsigned xButton2_;
    const std::function<void(unsigned, unsigned)> betweenMapReadAndWrite_; // test seam, see the options
    std::vector<Spare> spares_;
    std::set<KeyCode> spareCodes_; // every keycode that had no symbol at open
    LevelKeys levelKeys_;
    bool levelKeysStale_ = true;
    std::map<std::uint64_t, std::unordered_multimap<char32_t, KeyCode>> typedCache_;
    std::uint64_t useCounter_ = 0;
    std::int32_t wheelRest_[2] = {0, 0};
    std::uint16_t pendingHigh_ = 0;
    std::map<std::uint16_t, KeyCode> heldUnits_;
    std::map<std::uint32_t, KeyCode> heldKeys_;
};

std::mutex sharedMutex;
std::shared_ptr<InputPort> sharedPort;

} // namespace

std::unique_ptr<InputPort> openSystemInputPort()
{
    return std::make_unique<XTestInputPort>(XTestPortOptions{});
}

std::unique_ptr<InputPort> openXTestInputPort(const XTestPortOptions& options)
{
    return std::make_unique<XTestInputPort>(options);
}

std::shared_ptr<InputPort> systemInputPort()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedPort || !sharedPort->interactiveDesktop())
        sharedPort = openSystemInputPort();
    return sharedPort;
}

bool isInteractiveConsoleDesktop()
{
    try {
        return systemInputPort()->interactiveDesktop();
    } catch (...) {
        return false;
    }
}

} // namespace quenlo::platform
