// The temporary beside the output (save_temporary.h), and the hidden names it may have.
#include "save_temporary.h"
#include "save_walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace ori::saving {

namespace fs = std::filesystem;
using sys::errno_text;

namespace {

// A hidden name of fixed length: it must not grow with the output's name, or outputs near
// the file system's name limit could not be saved.
fs::path temporary_name() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = []() -> std::uint64_t {
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device rd;
            return (std::uint64_t{rd()} << 32) ^ rd() ^ now;
        } catch (...) {
            // No random source: the clock, the counter and O_EXCL still give unique names.
            return now * 0x9E3779B97F4A7C15ULL;
        }
    }();
    const std::uint64_t tag = seed + 0x9E3779B97F4A7C15ULL * ++counter;
    static const char hex[] = "0123456789abcdef";
    std::string name = ".ori-transfer-";
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(tag >> shift) & 0xF];
    name += ".tmp";
    return name;
}

// Whether `name` is one this program gives its temporaries.
bool temporary_name_pattern(const fs::path& name) {
    const std::string n = name.string();
    const std::string head = ".ori-transfer-", tail = ".tmp";
    if (n.size() != head.size() + 16 + tail.size() || n.compare(0, head.size(), head) != 0 ||
        n.compare(n.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(head.size()),
                       n.end() - static_cast<std::ptrdiff_t>(tail.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The hidden names this process's saves hold now: a swap holds the file it replaces, which
// may be days old, under such a name for an instant, and another save's cleanup must not
// take it for a leftover.
class NamesInUse {
public:
    static NamesInUse& all() {
        static NamesInUse names;
        return names;
    }
    void add(const fs::path& name) {
        const std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    void remove(const fs::path& name) {
        const std::lock_guard lock(mutex_);
        if (const auto it = std::find(names_.begin(), names_.end(), name); it != names_.end()) names_.erase(it);
    }
    [[nodiscard]] bool holds(const fs::path& name) {
        const std::lock_guard lock(mutex_);
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    std::mutex mutex_;
    std::vector<fs::path> names_;
};

}  // namespace

Temporary::~Temporary() {
    (void)discard();
    forget_name();
}

int Temporary::discard() {
    (void)fd_.close();
    int err = 0;
    if (!name_.empty() && !kept_) {
        if (holds(name_) != Holding::other) {
            const int removing = sys::remove_at(folder_, name_);
            if (holds(name_) == Holding::it) err = removing != 0 ? removing : EPERM;
        }
        sys::clear_pending_temporary();
        if (err == 0) forget_name();
    }
    return err;
}

bool Temporary::create_unnamed(std::uint32_t mode) {
    int fd = -1;
    if (sys::create_unnamed(folder_, mode, fd) != 0) return false;
    fd_ = Descriptor(fd);
    return true;
}

int Temporary::identify() {
    FileState st;
    bool regular = false;
    const int err = sys::state_of(fd_.get(), st, regular);
    if (err == 0) id_ = st.id;
    return err;
}

Temporary::Holding Temporary::holds(const fs::path& name) const {
    sys::Entry e;
    if ((look_error_ = sys::entry_at(folder_, name, e)) != 0) return Holding::unknown;
    return e.type == fs::file_type::regular && e.state.id == id_ ? Holding::it : Holding::other;
}

void Temporary::use_name(const fs::path& name) {
    name_ = name;
    NamesInUse::all().add(name);
}

void Temporary::forget_name() {
    if (!name_.empty()) NamesInUse::all().remove(name_);
    name_.clear();
}

int Temporary::create_named(std::uint32_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path name = temporary_name();
        sys::set_pending_temporary(folder_, name);
        int fd = -1;
        const int err = sys::create_named(folder_, name, mode, fd);
        if (err == 0) {
            fd_ = Descriptor(fd);
            use_name(name);
            return 0;
        }
        sys::clear_pending_temporary();
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

bool Temporary::give_name() {
    const fs::path name = temporary_name();
    sys::set_pending_temporary(folder_, name);
    if (sys::name_unnamed(folder_, fd_.get(), name) != 0) {
        sys::clear_pending_temporary();
        return false;
    }
    use_name(name);
    return true;
}

void Temporary::kept() {
    kept_ = true;
    sys::clear_pending_temporary();
}

void Temporary::pending_again() const {
    if (!name_.empty()) sys::set_pending_temporary(folder_, name_);
}

// Saving writes the output as a new file in its folder first, whether or not a file of its
// name is there: where the folder forbids new files, say so rather than blame the output.
// One clause, with the folder's name whole between quotes; the message ends the sentence.
std::string create_failure(const sys::Folder& folder, int err) {
    if (err != EACCES && err != EPERM && err != EROFS) return errno_text(err);
    std::string reason = "its folder \"";
    reason += shown_folder(folder.path());
    reason += "\" does not allow new files (";
    reason += errno_text(err);
    reason += "), and the output is always written there as a new file first";
    return reason;
}

void remove_stale_temporaries(const sys::Folder& folder, const std::function<bool(const FileId&)>& spare) {
    constexpr std::int64_t day = 24 * 60 * 60 * sys::file_time_per_second;
    std::int64_t now = 0;
    if (sys::file_time_now(now) != 0) return;  // no age can be told
    std::vector<fs::path> names;
    (void)sys::names_in(folder, names);  // what could be listed
    for (const fs::path& name : names) {
        if (!temporary_name_pattern(name) || NamesInUse::all().holds(name)) continue;
        sys::Entry entry;
        if (sys::entry_at(folder, name, entry) != 0 || entry.type != fs::file_type::regular) continue;
        if (entry.state.owner != sys::runner() || now - entry.state.modified <= day || spare(entry.state.id)) continue;
        (void)sys::remove_at(folder, name);
    }
}

}  // namespace ori::saving
