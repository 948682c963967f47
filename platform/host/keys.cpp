// Scripted keys: see keys.h.
#include "host/keys.h"

#include <ctype.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>

#include "host/clock.h"

namespace host {
namespace {

// Turns the text of VELMORA_KEYS into input events sorted by time and hands them out as they fall
// due. ParseKeyScript cuts the text into entries and asks VirtualKeyFromName for each key's code.
// KeyScript relies on the sorted order and walks the list once: NextDueUs gives the time to wait
// for, and TakeDue passes on one event and steps forward.
struct NamedKey {
    const char* name;
    uint32_t virtualKey;
};

const NamedKey kNamedKeys[] = {
    {"esc", VK_ESCAPE},    {"escape", VK_ESCAPE}, {"enter", VK_RETURN},   {"return", VK_RETURN},
    {"space", VK_SPACE},   {"tab", VK_TAB},       {"backspace", VK_BACK}, {"left", VK_LEFT},
    {"right", VK_RIGHT},   {"up", VK_UP},         {"down", VK_DOWN},      {"home", VK_HOME},
    {"end", VK_END},       {"pageup", VK_PRIOR},  {"pagedown", VK_NEXT},  {"insert", VK_INSERT},
    {"delete", VK_DELETE}, {"pause", VK_PAUSE},   {"shift", VK_SHIFT},    {"ctrl", VK_CONTROL},
    {"alt", VK_MENU},
};

}  // namespace

uint32_t VirtualKeyFromName(const std::string& raw) {
    std::string name;
    for (char c : raw) name += (char)tolower((unsigned char)c);
    // Letter and digit key codes equal the ASCII codes of the capitals and digits, so "a" gives
    // 0x41.
    if (name.size() == 1 && isalpha((unsigned char)name[0])) return (uint32_t)toupper((unsigned char)name[0]);
    if (name.size() == 1 && isdigit((unsigned char)name[0])) return (uint32_t)name[0];
    // A lone "f" was already taken as a letter. "f12" gives VK_F1 + 11, while "f13" and "f05" give
    // 0.
    if (name.size() >= 2 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
        int n = atoi(name.c_str() + 1);
        if (n >= 1 && n <= 12 && name[1] != '0') return VK_F1 + (uint32_t)(n - 1);
        return 0;
    }
    for (const NamedKey& k : kNamedKeys)
        if (name == k.name) return k.virtualKey;
    return 0;
}

bool ParseKeyScript(const std::string& setting, std::vector<ScriptedKey>* keys, std::string* error) {
    keys->clear();
    size_t pos = 0;
    while (pos < setting.size()) {
        size_t end = setting.find(',', pos);
        if (end == std::string::npos) end = setting.size();
        std::string item = setting.substr(pos, end - pos);
        // In "esc@1500,f12@3000" the comma is at 8, so the next entry starts at 9. After the last
        // entry pos passes size() and the loop ends.
        pos = end + 1;
        if (item.empty()) continue;
        size_t at = item.find('@');
        if (at == std::string::npos) {
            *error = "VELMORA_KEYS: \"" + item + "\" needs a time, as in esc@1500";
            return false;
        }
        std::string name = item.substr(0, at);
        std::string time = item.substr(at + 1);
        char* stop = nullptr;
        long long ms = strtoll(time.c_str(), &stop, 10);
        // An empty time needs its own test: strtoll leaves stop at the terminator, which looks
        // like a complete parse.
        if (time.empty() || *stop || ms < 0) {
            *error = "VELMORA_KEYS: bad time in \"" + item + "\"";
            return false;
        }
        ScriptedKey key;
        key.atMs = ms;
        std::string lower;
        for (char c : name) lower += (char)tolower((unsigned char)c);
        if (lower == "close") {
            key.event = {HostInputEvent::close, 0};
        } else {
            uint32_t vk = VirtualKeyFromName(name);
            if (!vk) {
                *error = "VELMORA_KEYS: unknown key \"" + name + "\"";
                return false;
            }
            key.event = {HostInputEvent::key_down, vk};
        }
        keys->push_back(key);
    }
    std::stable_sort(keys->begin(), keys->end(),
                     [](const ScriptedKey& a, const ScriptedKey& b) { return a.atMs < b.atMs; });
    return true;
}

// A negative shownAtUs means the window hasn't been shown, so nothing is due. Shown at 2000000, an
// entry at 1500 ms is due at 3500000.
int64_t KeyScript::NextDueUs(int64_t shownAtUs) const {
    if (Exhausted() || shownAtUs < 0) return kClockForever;
    return shownAtUs + keys_[next_].atMs * 1000;
}

// Hands out one event a call, so several due at once take repeated calls until false. For a
// finished script NextDueUs gives kClockForever, which keeps next_ inside the list.
bool KeyScript::TakeDue(int64_t shownAtUs, int64_t nowUs, HostInputEvent* event) {
    if (NextDueUs(shownAtUs) > nowUs) return false;
    *event = keys_[next_++].event;
    return true;
}

}  // namespace host
