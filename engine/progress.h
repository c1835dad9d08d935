#pragma once

#include <cstdint>

namespace ori {

// The long steps of a transfer and of its save, as a progress display names them.
enum class Stage : std::uint8_t {
    reading_target,  // TARGET read whole into its copy
    comparing,       // MOD and ORI read side by side and checked against TARGET
    searching,       // the ORI data looked for elsewhere in TARGET
    writing,         // the output written and flushed to disk
};

// Told how far long work has come. It hears once per buffer of a few MiB, so what it does
// costs nothing measurable beside the reading.
class Progress {
public:
    virtual ~Progress() = default;
    // `done` of `total` bytes of `stage`. False asks the work to stop: it ends at the next
    // buffer, with nothing written.
    virtual bool progress(Stage /*stage*/, std::uint64_t /*done*/, std::uint64_t /*total*/) { return true; }
};

// For work nobody watches.
inline Progress& no_progress() {
    static Progress quiet;
    return quiet;
}

}  // namespace ori
