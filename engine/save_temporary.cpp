// The temporary beside the output (save_temporary.h), and the hidden names it may have.
#include "save_temporary.h"
#include "save_removal.h"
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

// A hidden name of fixed length: it must not grow with the output's name, or outputs near
// the file system's name limit could not be saved.
fs::path hidden_name() {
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

namespace {

const std::string hidden_head = ".ori-transfer-", hidden_tail = ".tmp";

// A file's identity as 16 hex digits, well mixed: a name carrying it tells a file of this
// program's own from another put at that name.
std::string tag_of(const FileId& id) {
    std::uint64_t h = id.device * 0x9E3779B97F4A7C15ULL ^ (id.index + 0x632BE59BD9B4E019ULL);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    static const char hex[] = "0123456789abcdef";
    std::string tag;
    for (int shift = 60; shift >= 0; shift -= 4) tag += hex[(h >> shift) & 0xF];
    return tag;
}

// The hex digits of a hidden name (16, or 32 for two tags), or "" for any other name.
std::string hex_of(const fs::path& name) {
    const std::string n = name.string();
    const std::size_t head = hidden_head.size(), tail = hidden_tail.size();
    if (n.size() != head + 16 + tail && n.size() != head + 32 + tail) return {};
    if (n.compare(0, head, hidden_head) != 0 || n.compare(n.size() - tail, tail, hidden_tail) != 0) return {};
    std::string hex = n.substr(head, n.size() - head - tail);
    const bool digits =
        std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return digits ? hex : std::string{};
}

}  // namespace

fs::path hidden_name_for(const FileId& id, const FileId* also) {
    return hidden_head + tag_of(id) + (also != nullptr ? tag_of(*also) : std::string{}) + hidden_tail;
}

bool hidden_name_pattern(const fs::path& name) { return !hex_of(name).empty(); }

bool hidden_name_of(const fs::path& name, const FileId& id) {
    const std::string hex = hex_of(name), tag = tag_of(id);
    return !hex.empty() && (hex.compare(0, 16, tag) == 0 || (hex.size() == 32 && hex.compare(16, 16, tag) == 0));
}

namespace {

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
        // Once it is moved aside to be removed, its name may hold another file: no signal may
        // remove by that name any more.
        sys::clear_pending_temporary();
        int removing = 0;
        if (remove_own_file(folder_, name_, id_, removing, fs::file_type::regular, &folder_left_) == Removal::failed &&
            holds(name_) != Holding::other) {
            err = removing != 0 ? removing : EPERM;
        }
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

int Temporary::identify(const FileId* replacing) {
    FileState st;
    bool regular = false;
    const int err = sys::state_of(fd_.get(), st, regular);
    if (err != 0) return err;
    id_ = st.id;
    identified_ = true;
    if (!name_.empty()) {
        // Renamed to carry its identity (and the replaced file's, which the swap leaves under
        // it), so that a later save's sweep knows it, or that file, for this program's own.
        const fs::path tagged = hidden_name_for(id_, replacing);
        sys::set_pending_temporary(folder_, name_, &id_);
        if (sys::rename_no_replace(folder_, name_, tagged) == 0) {
            forget_name();
            use_name(tagged);
        }
    }
    pending_again();  // a signal now removes it only while its name holds it
    return 0;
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
        const fs::path name = hidden_name();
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

bool Temporary::give_name(const FileId* replacing) {
    const fs::path name = identified_ ? hidden_name_for(id_, replacing) : hidden_name();
    sys::set_pending_temporary(folder_, name, identified_ ? &id_ : nullptr);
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
    if (!name_.empty()) sys::set_pending_temporary(folder_, name_, identified_ ? &id_ : nullptr);
}

// Saving writes the output as a new file in its folder first, whether or not a file of its
// name is there: where the folder forbids new files, say so rather than blame the output.
// One clause, with the folder's name whole between quotes; the message ends the sentence.
std::string create_failure(const sys::Folder& folder, int err) {
    // The folder is open: a name it says is missing is one its file system will not make
    // (such as /proc), not a folder that is gone.
    if (err != EACCES && err != EPERM && err != EROFS && err != ENOENT) return errno_text(err);
    std::string reason = "its folder \"";
    reason += shown_folder(folder.path());
    reason += "\" does not allow new files (";
    reason += err == ENOENT ? std::string("its file system makes none there") : errno_text(err);
    reason += "), and the output is always written there as a new file first";
    return reason;
}

void remove_stale_temporaries(const sys::Folder& folder, const std::function<bool(const FileId&)>& spare) {
    constexpr std::int64_t day = 24 * 60 * 60 * sys::file_time_per_second;
    std::int64_t now = 0;
    if (sys::file_time_now(now) != 0) return;  // no age can be told
    std::vector<fs::path> names;
    (void)sys::names_in(folder, names);  // what could be listed
    const auto stale = [&](const sys::Entry& e) {
        return e.state.owner == sys::runner() && now - e.state.modified > day && !spare(e.state.id);
    };
    for (const fs::path& name : names) {
        if (!hidden_name_pattern(name) || NamesInUse::all().holds(name)) continue;
        sys::Entry entry;
        if (sys::entry_at(folder, name, entry) != 0 || !stale(entry)) continue;
        if (entry.type == fs::file_type::regular) {
            // Only a file whose name carries its identity is this program's: another file moved
            // onto such a name (an input a save put back there) stays.
            if (!hidden_name_of(name, entry.state.id)) continue;
            int err = 0;
            (void)remove_own_file(folder, name, entry.state.id, err);
        } else if (entry.type == fs::file_type::directory && (entry.state.mode & 077) == 0) {
            // A private folder a removal left (killed there): only this user may have put
            // anything in it, so what it holds goes by name, but only a file under the name
            // of its identity: another file the removal had just moved in stays.
            sys::Folder left;
            FileState state;
            if (sys::open_folder_at(folder, name, left) != 0 || sys::folder_state(left, state) != 0 ||
                state.id != entry.state.id) {
                continue;
            }
            std::vector<fs::path> inside;
            (void)sys::names_in(left, inside);
            for (const fs::path& n : inside) {
                sys::Entry e;
                if (sys::entry_at(left, n, e) == 0 && e.type == fs::file_type::regular && e.state.owner == sys::runner() &&
                    hidden_name_of(n, e.state.id) && !spare(e.state.id)) {
                    (void)sys::remove_at(left, n);
                }
            }
            (void)sys::remove_folder_at(folder, name);  // only while empty
        }
    }
}

}  // namespace ori::saving
