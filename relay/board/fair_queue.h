// Work waiting for the note board's workers, taken in turn from each client address that has
// some: one address with many requests waiting holds another's next one back by at most one
// of its own. Not thread-safe; the board holds it under its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "relay/board/note_store.h"

namespace qm::relay::board {

template <class Job>
class FairQueue {
public:
    void push(const Owner& key, Job job) {
        auto& waiting = by_key_[key];
        if (waiting.empty()) turns_.push_back(key);
        waiting.push_back(std::move(job));
        ++size_;
    }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The next job of the address whose turn it is; the queue must not be empty.
    Job pop() {
        const Owner key = turns_.front();
        turns_.pop_front();
        auto found = by_key_.find(key);
        Job job = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) by_key_.erase(found);
        else turns_.push_back(key);
        --size_;
        return job;
    }
    // Up to `most` jobs, one address after another.
    std::vector<Job> pop_many(std::size_t most) {
        std::vector<Job> jobs;
        while (!empty() && jobs.size() < most) jobs.push_back(pop());
        return jobs;
    }

private:
    std::map<Owner, std::deque<Job>> by_key_;
    std::deque<Owner> turns_;
    std::size_t size_ = 0;
};

}  // namespace qm::relay::board
