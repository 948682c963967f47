// Fault injection: the registry of failable calls and the parsed setting.
#include "support/fault.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace support {
namespace {

struct Rule {
    LONG code;
    long nth;  // 0: every call
};

std::mutex mutex;
// Filled by static registrations of other files, which may run before this
// file's own statics are made: built on first use.
std::map<std::string, LONG>& Registered() {
    static std::map<std::string, LONG>* calls = new std::map<std::string, LONG>;
    return *calls;
}
// Looked up by the caller's name as it is (std::less<>), so that a check on a
// hot path, such as a frame's surface lock, builds no string.
std::map<std::string, std::vector<Rule>, std::less<>> rules;
std::map<std::string, long, std::less<>> counts;

}  // namespace

void FaultRegister(const FaultCall* calls, size_t count) {
    std::lock_guard<std::mutex> guard(mutex);
    for (size_t i = 0; i < count; i++) Registered()[calls[i].name] = calls[i].defaultCode;
}

bool FaultConfigure(const std::string& setting, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex);
    rules.clear();
    counts.clear();
    size_t pos = 0;
    while (pos < setting.size()) {
        size_t end = setting.find(',', pos);
        if (end == std::string::npos) end = setting.size();
        std::string item = setting.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        std::string name = item;
        long nth = 0;
        size_t at = name.find('@');
        if (at != std::string::npos) {
            char* stop = nullptr;
            nth = strtol(name.c_str() + at + 1, &stop, 10);
            if (*stop || nth < 1) {
                *error = "VELMORA_FAIL: bad call number in \"" + item + "\"";
                return false;
            }
            name.resize(at);
        }
        // The code follows the last ':' that is not part of "::".
        std::string code;
        size_t colon = name.rfind(':');
        if (colon != std::string::npos && (colon == 0 || name[colon - 1] != ':')) {
            code = name.substr(colon + 1);
            name.resize(colon);
        }
        auto known = Registered().find(name);
        if (known == Registered().end()) {
            *error = "VELMORA_FAIL: unknown call \"" + name + "\"";
            return false;
        }
        LONG value = known->second;
        if (!code.empty()) {
            char* stop = nullptr;
            long long parsed = strtoll(code.c_str(), &stop, 0);
            if (*stop || parsed == 0) {
                *error = "VELMORA_FAIL: bad result code in \"" + item + "\"";
                return false;
            }
            value = (LONG)(uint32_t)parsed;
        }
        rules[name].push_back({value, nth});
    }
    return true;
}

LONG FaultCheck(const char* name) {
    std::lock_guard<std::mutex> guard(mutex);
    std::string_view key(name);
    auto counted = counts.find(key);
    if (counted == counts.end()) counted = counts.emplace(key, 0).first;  // once per name
    long n = ++counted->second;
    auto found = rules.find(key);
    if (found == rules.end()) return 0;
    for (const Rule& rule : found->second)
        if (rule.nth == 0 || rule.nth == n) return rule.code;
    return 0;
}

}  // namespace support
