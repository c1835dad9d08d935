#include "other_margins.h"

namespace ori {

void OtherMargins::count_in_target(const ByteImage& target, StageMeter& meter) {
    if (empty()) return;
    index_.build();
    in_target_.emplace(index_, target.size());
    in_target_->look_whole(target.data(), meter);
}

bool OtherMargins::copied(std::uint32_t id, bool& ori_changed) const {
    using Seen = ContextCounter::Seen;
    if (!in_target_ || !in_ori_ || index_.alike(id)) return false;
    const Seen ori = in_ori_->seen(id);
    const Seen tgt = in_target_->seen(id);
    if (ori == Seen::none) {
        ori_changed = true;
        return false;
    }
    if (ori == Seen::once) return tgt == Seen::twice || tgt == Seen::too_common;
    if (ori == Seen::twice) return tgt == Seen::twice && in_target_->times(id) > in_ori_->times(id);
    return false;
}

}  // namespace ori
