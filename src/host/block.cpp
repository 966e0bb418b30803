#include "host/block.h"

namespace velmoth_host {

BlockView::BlockView(HGLOBAL block) : block_(block) {
    size_ = GlobalSize(block_);
    // A block of 0 bytes cannot be locked and holds nothing to read.
    if (size_ != 0) data_ = static_cast<const unsigned char*>(GlobalLock(block_));
}

BlockView::~BlockView() {
    if (data_ != nullptr) GlobalUnlock(block_);
    GlobalFree(block_);
}

CopyOfBlock TakeCopy(HGLOBAL block) {
    CopyOfBlock copy;
    // The flags first: locking the block would change its lock count.
    copy.flags_at_handover = GlobalFlags(block);
    BlockView view(block);
    copy.size = view.size();
    if (view.data() != nullptr) copy.bytes.assign(view.data(), view.data() + view.size());
    return copy;
}

}  // namespace velmoth_host
