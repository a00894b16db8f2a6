// A spool committer for engine tests that commits only when the test says so, on the test's own
// thread: the rename is real (never replacing a file) but nothing is synced.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "base/spool_committer.h"

namespace velmora {

class FakeSpoolCommitter : public SpoolCommitter {
  public:
    ~FakeSpoolCommitter() override {
        for (Pending& p : pending_)
            if (p.job.fd >= 0) ::close(p.job.fd);
    }

    void Submit(SpoolCommitJob job, Done done) override {
        pending_.push_back({std::move(job), std::move(done)});
        ++submitted;
    }
    void Drain() override {
        while (!pending_.empty()) CompleteNext();
    }

    size_t InFlight() const { return pending_.size(); }
    const SpoolCommitJob& Next() const { return pending_.front().job; }

    // The oldest job fails with error (its file stays where it is, open, the caller's again).
    void FailNext(int error) {
        Pending p = Take();
        p.done({error, p.job.folder + "/" + p.job.finalName, p.job.fd});
    }

    // Commits the oldest job and reports it; EEXIST when its name is taken.
    void CompleteNext() {
        Pending p = Take();
        SpoolCommitResult result{0, p.job.folder + "/" + p.job.finalName, p.job.fd};
        if (::renameat2(AT_FDCWD, p.job.tempPath.c_str(), AT_FDCWD, result.finalPath.c_str(),
                        RENAME_NOREPLACE) != 0) {
            result.error = errno;
        } else {
            ::close(p.job.fd);
            result.fd = -1;
        }
        p.done(result);
    }

    void CompleteAll() { Drain(); }

    int submitted = 0;

  private:
    struct Pending {
        SpoolCommitJob job;
        Done done;
    };
    Pending Take() {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        return p;
    }
    std::deque<Pending> pending_;
};

}  // namespace velmora
