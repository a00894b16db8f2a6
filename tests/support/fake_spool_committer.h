// A spool committer for engine tests that opens and commits only when the test says so, on the
// test's own thread: the files and renames are real (never replacing a file) but nothing is synced.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "base/private_file.h"
#include "base/spool_committer.h"

namespace velmora {

class FakeSpoolCommitter : public SpoolCommitter {
  public:
    ~FakeSpoolCommitter() override {
        for (Pending& p : pending_)
            if (p.job.fd >= 0) ::close(p.job.fd);
    }

    void Open(std::string path, Opened opened) override {
        opens_.push_back({std::move(path), std::move(opened)});
    }
    void Submit(SpoolCommitJob job, Done done) override {
        pending_.push_back({std::move(job), std::move(done)});
        ++submitted;
    }
    void Drain() override {
        while (!opens_.empty() || !pending_.empty()) {
            CompleteOpens();
            if (!pending_.empty()) CompleteNext();
        }
    }

    size_t OpensInFlight() const { return opens_.size(); }
    // Creates the files asked for so far, as the real one does, and reports each; failOpens
    // makes them fail with that errno instead.
    void CompleteOpens() {
        while (!opens_.empty()) {
            PendingOpen p = std::move(opens_.front());
            opens_.pop_front();
            int fd = -1;
            int error = failOpens;
            if (error == 0) {
                ::unlink(p.path.c_str());
                fd = CreatePrivateFile(p.path);
                error = fd < 0 ? errno : 0;
            }
            p.opened(fd, error);
        }
    }
    int failOpens = 0;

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
    struct PendingOpen {
        std::string path;
        Opened opened;
    };
    Pending Take() {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        return p;
    }
    std::deque<Pending> pending_;
    std::deque<PendingOpen> opens_;
};

}  // namespace velmora
