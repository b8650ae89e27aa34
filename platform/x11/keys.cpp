#include "platform/x11/keys.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace zv::platform::x11 {

namespace {

// Keysym values (X11/keysymdef.h) of the keys the engine names.
constexpr xcb_keysym_t kXkBackSpace = 0xff08, kXkTab = 0xff09, kXkReturn = 0xff0d,
                       kXkPause = 0xff13, kXkScrollLock = 0xff14, kXkEscape = 0xff1b,
                       kXkHome = 0xff50, kXkLeft = 0xff51, kXkUp = 0xff52, kXkRight = 0xff53,
                       kXkDown = 0xff54, kXkPageUp = 0xff55, kXkPageDown = 0xff56, kXkEnd = 0xff57,
                       kXkPrint = 0xff61, kXkInsert = 0xff63, kXkNumLock = 0xff7f,
                       kXkKpMultiply = 0xffaa, kXkKpAdd = 0xffab, kXkKpSubtract = 0xffad,
                       kXkKpDecimal = 0xffae, kXkKpDivide = 0xffaf, kXkKp0 = 0xffb0, kXkF1 = 0xffbe,
                       kXkShiftL = 0xffe1, kXkShiftR = 0xffe2, kXkControlL = 0xffe3,
                       kXkControlR = 0xffe4, kXkCapsLock = 0xffe5, kXkAltL = 0xffe9,
                       kXkAltR = 0xffea, kXkSuperL = 0xffeb, kXkSuperR = 0xffec, kXkDelete = 0xffff;

struct Pair {
    KeyCode key;
    xcb_keysym_t sym;
};

// Keys with one keysym; letters, digits, the numeric pad digits and F1-F24 are computed.
constexpr Pair kPairs[] = {
    {0x08, kXkBackSpace},  {0x09, kXkTab},       {0x0D, kXkReturn},     {0x13, kXkPause},
    {0x14, kXkCapsLock},   {0x1B, kXkEscape},    {0x20, 0x0020},        {0x21, kXkPageUp},
    {0x22, kXkPageDown},   {0x23, kXkEnd},       {0x24, kXkHome},       {0x25, kXkLeft},
    {0x26, kXkUp},         {0x27, kXkRight},     {0x28, kXkDown},       {0x2C, kXkPrint},
    {0x2D, kXkInsert},     {0x2E, kXkDelete},    {0x6A, kXkKpMultiply}, {0x6B, kXkKpAdd},
    {0x6D, kXkKpSubtract}, {0x6E, kXkKpDecimal}, {0x6F, kXkKpDivide},   {0x90, kXkNumLock},
    {0x91, kXkScrollLock}, {0xBA, 0x003b},       {0xBB, 0x003d},        {0xBC, 0x002c},
    {0xBD, 0x002d},        {0xBE, 0x002e},       {0xBF, 0x002f},        {0xC0, 0x0060},
    {0xDB, 0x005b},        {0xDC, 0x005c},       {0xDD, 0x005d},        {0xDE, 0x0027},
    {0xA0, kXkShiftL},     {0xA1, kXkShiftR},    {0xA2, kXkControlL},   {0xA3, kXkControlR},
    {0xA4, kXkAltL},       {0xA5, kXkAltR},      {0x5B, kXkSuperL},     {0x5C, kXkSuperR},
    {0x10, kXkShiftL},     {0x11, kXkControlL},  {0x12, kXkAltL},
};

}  // namespace

std::optional<xcb_keysym_t> keysym_of_key(KeyCode key) {
    if (key >= 'A' && key <= 'Z') return static_cast<xcb_keysym_t>(key - 'A' + 'a');
    if (key >= '0' && key <= '9') return static_cast<xcb_keysym_t>(key);
    if (key >= 0x60 && key <= 0x69) return kXkKp0 + (key - 0x60);
    if (key >= 0x70 && key <= 0x87) return kXkF1 + (key - 0x70);
    for (const Pair& p : kPairs)
        if (p.key == key) return p.sym;
    return std::nullopt;
}

std::optional<KeyCode> key_of_keysym(xcb_keysym_t sym) {
    if (sym >= 'a' && sym <= 'z') return static_cast<KeyCode>(sym - 'a' + 'A');
    if (sym >= 'A' && sym <= 'Z') return static_cast<KeyCode>(sym);
    if (sym >= '0' && sym <= '9') return static_cast<KeyCode>(sym);
    if (sym >= kXkKp0 && sym <= kXkKp0 + 9) return static_cast<KeyCode>(0x60 + (sym - kXkKp0));
    if (sym >= kXkF1 && sym <= kXkF1 + 23) return static_cast<KeyCode>(0x70 + (sym - kXkF1));
    // The sided modifier codes come before the generic ones in the table.
    for (const Pair& p : kPairs)
        if (p.sym == sym) return p.key;
    return std::nullopt;
}

std::vector<xcb_keysym_t> keysyms_for_state(KeyCode key) {
    switch (key) {
        case kKeyShift:
            return {kXkShiftL, kXkShiftR};
        case kKeyControl:
            return {kXkControlL, kXkControlR};
        case kKeyAlt:
            return {kXkAltL, kXkAltR};
        default:
            break;
    }
    if (auto sym = keysym_of_key(key)) return {*sym};
    return {};
}

std::uint16_t x_modifiers(std::uint32_t modifiers) {
    std::uint16_t out = 0;
    if (modifiers & kModAlt) out |= XCB_MOD_MASK_1;
    if (modifiers & kModCtrl) out |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kModShift) out |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kModWin) out |= XCB_MOD_MASK_4;
    return out;
}

std::uint32_t modifiers_of_state(std::uint16_t state) {
    std::uint32_t out = 0;
    if (state & XCB_MOD_MASK_1) out |= kModAlt;
    if (state & XCB_MOD_MASK_CONTROL) out |= kModCtrl;
    if (state & XCB_MOD_MASK_SHIFT) out |= kModShift;
    if (state & XCB_MOD_MASK_4) out |= kModWin;
    return out;
}

KeyMap::KeyMap(X11Connection& c) : m_conn(c) {}

KeyMap::~KeyMap() {
    if (m_symbols) xcb_key_symbols_free(m_symbols);
}

std::vector<xcb_keycode_t> KeyMap::keycodes(xcb_keysym_t keysym) {
    std::lock_guard lock(m_mutex);
    if (!m_symbols) m_symbols = xcb_key_symbols_alloc(m_conn.conn());
    std::vector<xcb_keycode_t> out;
    if (!m_symbols) return out;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
    if (!codes) return out;
    for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) {
        if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
    }
    std::free(codes);
    return out;
}

xcb_keysym_t KeyMap::keysym(xcb_keycode_t code) {
    std::lock_guard lock(m_mutex);
    if (!m_symbols) m_symbols = xcb_key_symbols_alloc(m_conn.conn());
    if (!m_symbols) return XCB_NO_SYMBOL;
    return xcb_key_symbols_get_keysym(m_symbols, code, 0);
}

std::uint16_t KeyMap::num_lock_mask() {
    {
        std::lock_guard lock(m_mutex);
        if (m_num_lock) return *m_num_lock;
    }
    const auto num_codes = keycodes(kXkNumLock);
    std::uint16_t mask = 0;
    XcbReply<xcb_get_modifier_mapping_reply_t> reply(xcb_get_modifier_mapping_reply(
        m_conn.conn(), xcb_get_modifier_mapping(m_conn.conn()), nullptr));
    if (reply) {
        const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
        const int per = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod) {
            for (int k = 0; k < per; ++k) {
                const xcb_keycode_t code = map[mod * per + k];
                if (code != 0 &&
                    std::find(num_codes.begin(), num_codes.end(), code) != num_codes.end())
                    mask |= static_cast<std::uint16_t>(1u << mod);
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_num_lock = mask;
    return mask;
}

void KeyMap::refresh(const xcb_generic_event_t& mapping_notify) {
    std::lock_guard lock(m_mutex);
    if (m_symbols)
        xcb_refresh_keyboard_mapping(m_symbols,
                                     reinterpret_cast<xcb_mapping_notify_event_t*>(
                                         const_cast<xcb_generic_event_t*>(&mapping_notify)));
    m_num_lock.reset();
}

}  // namespace zv::platform::x11
