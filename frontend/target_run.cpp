#include "target_run.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include "output_path.h"

namespace {

QString sha256_of(std::span<const std::uint8_t> bytes) {
    const QByteArrayView view(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QString::fromLatin1(QCryptographicHash::hash(view, QCryptographicHash::Sha256).toHex());
}

Outcome::Kind failure_kind(const std::exception_ptr& failure) {
    return is_file_failure(failure) ? Outcome::Kind::file_error : Outcome::Kind::error;
}

}  // namespace

Outcome run_target(const TargetJob& job, Front& front) {
    Outcome outcome;
    const auto end = [&](Outcome::Kind kind) {
        outcome.kind = kind;
        return std::move(outcome);
    };

    // A MOD saved by an earlier run can carry exactly the output's name; writing would destroy it.
    if (same_file(job.out, job.mod) || same_file(job.out, job.ori) || same_file(job.out, job.target)) {
        front.show(output_is_input_message(job.out_shown));
        return end(Outcome::Kind::refused);
    }

    ori::TransferResult& result = outcome.result;
    try {
        front.run([&](ori::MessageBoxes& boxes) {
            result = job.transfer ? job.transfer(job.mod, job.ori, job.target, boxes)
                                  : ori::analyse_and_patch(job.mod, job.ori, job.target, boxes);
        });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        front.show(read_failure_message(failure));
        return end(failure_kind(failure));
    }
    // Cancelled: a question answered no, a Cancel, or the window closing. No message follows.
    if (result.status == ori::TransferStatus::cancel || front.stopped()) return end(Outcome::Kind::cancelled);

    const Outcome::Kind not_taken = result.refusal ? Outcome::Kind::refused : Outcome::Kind::mismatch;
    ori::ByteImage* patched = &result.patched;
    Details details;
    if (result.status == ori::TransferStatus::failed) {
        ori::Placement* found = result.search && result.search->found ? &*result.search->found : nullptr;
        const Message mismatch = mismatch_message(result);
        if (found == nullptr) {
            front.show(mismatch);
            return end(not_taken);
        }
        if (!front.take_found_places(mismatch, *found)) return end(not_taken);
        outcome.at_found_places = true;
        outcome.count = found->count;
        patched = &found->patched;
        details = found_places_details(*found);
    } else {
        outcome.count = result.count;
        details = applied_details(result);
    }
    outcome.nothing_to_transfer = outcome.count == 0;
    if (job.hash_output) outcome.output_sha256 = sha256_of(patched->bytes());

    if (job.dry_run) {
        // Nothing is saved, so the save's last check of the inputs is made here: the answer
        // holds only for the files as they were read.
        try {
            for (const ori::InputRecord& input : result.inputs) ori::check_unchanged(input);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            front.show(read_failure_message(failure));
            return end(failure_kind(failure));
        }
        front.show(dry_run_message(outcome.count, job.out_shown));
        return end(Outcome::Kind::would_apply);
    }

    ori::SaveRules rules = ori::output_rules(result);
    rules.keep = job.keep;
    rules.read = job.read;
    std::vector<std::filesystem::path> left_behind;
    rules.left_behind = &left_behind;
    bool saved = false;
    try {
        front.run([&](ori::MessageBoxes& progress) {
            saved = job.save ? job.save(job.out, patched->bytes(), progress, rules)
                             : ori::save_bytes(job.out, patched->bytes(), progress, rules);
        });
    } catch (const ori::OutputIsInput&) {
        // The output's name came to stand for an input while the work ran (a link made meanwhile).
        front.show(output_is_input_message(job.out_shown));
        return end(Outcome::Kind::refused);
    } catch (...) {
        // Every way saving can fail ends in a message; any earlier output stays as it was.
        front.show(save_failure_message(std::current_exception(), job.out_shown));
        return end(Outcome::Kind::file_error);
    }
    if (!saved) return end(Outcome::Kind::cancelled);  // no temporary is left, any earlier output unchanged
    *patched = ori::ByteImage();  // written: no need to hold it while the message is read
    front.show(complete_message(outcome.count, job.out_shown, details));
    for (const std::filesystem::path& p : left_behind) {
        std::error_code ec;
        const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(p, ec));
        front.show(left_behind_message(shown_path(p), folder));
    }
    return end(Outcome::Kind::applied);
}
