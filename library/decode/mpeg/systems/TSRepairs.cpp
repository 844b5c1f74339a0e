#include "decode/mpeg/systems/TSRepairs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/stat.h>
#include <tuple>

namespace {

using Identity = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

std::mutex& tablesLock() {
    static std::mutex m;
    return m;
}

std::map<Identity, std::shared_ptr<QKZ_TSRepairs>>& tables() {
    static auto* t = new std::map<Identity, std::shared_ptr<QKZ_TSRepairs>>();
    return *t;
}

std::atomic<int> live{0};

}  // namespace

std::shared_ptr<QKZ_TSRepairs> QKZ_TSRepairs::forFile(const std::string& name) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const Identity id{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                      int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
    std::lock_guard<std::mutex> g(tablesLock());
    auto& t = tables();
    auto it = t.find(id);
    if (it == t.end()) it = t.emplace(id, std::make_shared<QKZ_TSRepairs>()).first;
    return it->second;
}

int QKZ_TSRepairs::liveTables() { return live.load(std::memory_order_acquire); }

bool QKZ_TSRepairs::examine(int64_t packet) {
    std::lock_guard<std::mutex> g(lock_);
    return !examined_.insert(packet).second;
}

void QKZ_TSRepairs::add(const std::vector<int64_t>& offsets, const std::vector<uint8_t>& bytes, int64_t picture,
                        int64_t after) {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < offsets.size() && i < bytes.size(); ++i) bytes_.emplace_back(offsets[i], bytes[i]);
    std::sort(bytes_.begin(), bytes_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    pictures_.insert(picture);
    pictures_.insert(after);
    if (!any_.load()) {
        any_.store(true, std::memory_order_release);
        live.fetch_add(1, std::memory_order_release);
    }
}

void QKZ_TSRepairs::apply(int64_t sync, uint8_t* packet, int got) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::lower_bound(bytes_.begin(), bytes_.end(), sync,
                               [](const auto& a, int64_t v) { return a.first < v; });
    for (; it != bytes_.end() && it->first < sync + got; ++it) packet[it->first - sync] = it->second;
}

bool QKZ_TSRepairs::madePicture(int64_t position) const {
    std::lock_guard<std::mutex> g(lock_);
    return pictures_.count(position) != 0;
}

bool QKZ_TSRepairs::any() const { return any_.load(std::memory_order_acquire); }
