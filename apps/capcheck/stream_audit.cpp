/*
 * Audits a stream's returned data against its adds, held in adds_ in the order they were added.
 * Both Outstanding and Judge match events by header address. Each return consumes the earliest
 * still-open add of its header, so a buffer added twice must come back twice. Outstanding lists
 * what has not returned. Judge records problems under check ids such as "stream.order", at most
 * four per id.
 */
#include "stream_audit.h"

#include <deque>

namespace capcheck {

// For example, buffers 1 and 3 give "#1, #3". An empty list gives an empty string.
std::string BufferList(const std::vector<Buffer*>& buffers) {
    std::string out;
    for (Buffer* b : buffers) out += (out.empty() ? "#" : ", #") + std::to_string(b->number);
    return out;
}

namespace {

// Returns null when the header belongs to no add.
Buffer* Owner(const std::vector<Buffer*>& adds, VIDEOHDR* header) {
    for (Buffer* b : adds)
        if (&b->header == header) return b;
    return nullptr;
}

}  // namespace

// Events with an unknown header remove nothing. For example, adds #1, #2, #1 followed by one
// return of #1 leave #2, #1.
std::vector<Buffer*> StreamAudit::Outstanding(const std::vector<Event>& data) const {
    std::deque<Buffer*> open(adds_.begin(), adds_.end());
    for (const Event& e : data) {
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (&(*it)->header == e.header) {
                open.erase(it);
                break;
            }
        }
    }
    return {open.begin(), open.end()};
}

void StreamAudit::Judge(const std::vector<Event>& data, uint64_t captured, Findings& findings, const std::string& label) {
    // Findings may already hold lines from other calls. Past four lines per id, further problems
    // are dropped without notice.
    auto add = [&](const char* id, const std::string& problem) {
        auto& list = findings[id];
        if (list.size() < 4) list.push_back(label + ": " + problem);
    };
    // Each return takes the oldest outstanding add of its header; the oldest outstanding
    // add of all is the one that must come back next.
    std::deque<Buffer*> open(adds_.begin(), adds_.end());
    DWORD lastTime = 0;
    bool haveTime = false;
    for (const Event& e : data) {
        Buffer* owner = Owner(adds_, e.header);
        if (!owner) {
            add("stream.once", "a header that was never added came back (" + Hex(reinterpret_cast<uint64_t>(e.header)) + ")");
            continue;
        }
        auto it = open.begin();
        while (it != open.end() && *it != owner) ++it;
        // The owner has no open add left, so every add of it has already come back.
        if (it == open.end()) {
            add("stream.once", "buffer #" + std::to_string(owner->number) + " came back twice");
            continue;
        }
        if (it != open.begin())
            add("stream.order", "buffer #" + std::to_string(owner->number) + " came back before #" +
                                    std::to_string(open.front()->number));
        open.erase(it);
        if (!(e.flags & VHDR_DONE))
            add("stream.done-flag", "buffer #" + std::to_string(owner->number) + " came back without VHDR_DONE (flags " +
                                        Hex(e.flags) + ")");
        if (e.bytesUsed > owner->header.dwBufferLength)
            add("stream.bytes-used", "buffer #" + std::to_string(owner->number) + " claims " + std::to_string(e.bytesUsed) +
                                         " bytes of " + std::to_string(owner->header.dwBufferLength));
        // Only returns up to sequence "captured" must carry bytes and rising times. Later ones may
        // come back empty. lastTime follows every judged return, so 100, 90, 95 gives one finding,
        // at 90.
        if (e.sequence <= captured) {
            if (e.bytesUsed == 0)
                add("stream.bytes-used", "buffer #" + std::to_string(owner->number) +
                                             " came back from the running stream with no bytes");
            if (haveTime && e.timeCaptured < lastTime)
                add("stream.timestamps", "buffer #" + std::to_string(owner->number) + " was captured at " +
                                             std::to_string(e.timeCaptured) + " ms, after one at " +
                                             std::to_string(lastTime) + " ms");
            lastTime = e.timeCaptured;
            haveTime = true;
        }
        // This is checked on each return, so a buffer overrun that comes back several times is
        // reported for each return.
        if (owner->data->Overrun())
            add("stream.overrun", "the driver wrote past buffer #" + std::to_string(owner->number));
    }
}

}  // namespace capcheck
