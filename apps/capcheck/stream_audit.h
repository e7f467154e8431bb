// What the client saw of a stream, judged against the buffer contract: every buffer
// added comes back exactly once, with VHDR_DONE, in the order it was added, with a
// byte count that fits the buffer, timestamps that do not run backwards, and nothing
// written past the buffer.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "driver_client.h"

namespace capcheck {

// Problems found, by check id.
using Findings = std::map<std::string, std::vector<std::string>>;

class StreamAudit {
public:
    void Added(Buffer* buffer) { adds_.push_back(buffer); }
    // Judges the returns seen so far. `captured`: returns with a sequence number up to
    // this one came from a running stream and must carry a frame.
    void Judge(const std::vector<Event>& data, uint64_t captured, Findings& findings, const std::string& label);
    // The buffers added and not (yet) returned, as "#3, #4".
    std::vector<Buffer*> Outstanding(const std::vector<Event>& data) const;
    const std::vector<Buffer*>& adds() const { return adds_; }

private:
    std::vector<Buffer*> adds_;
};

std::string BufferList(const std::vector<Buffer*>& buffers);

}  // namespace capcheck
