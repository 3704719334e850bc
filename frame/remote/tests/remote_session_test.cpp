// Session tables and batches. Time is the loop's (kd_frame_now), which does
// not move while the loop is not run; requests are aged by moving their
// send time back.
#include "test_support.h"
#include "frame_internal.h"

#include <kerrow/plugin.h>
#include <kerrow/remote.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the session table and the batches through their public functions and compares the order
// of callbacks with an expected list. The callbacks append a short text to g_events, such as
// "send:a1" or "to:r", built from the ctx they are given, which also shows that a batched request
// has its own ctx back when its own callback runs. Requests are aged with age() and then handled
// by kd_remote_maintain_session_context, so a test does not wait for real time. The list is shared
// by all tests; SetUp clears it, and tests clear it again between steps.
std::vector<std::string> g_events;

const char *name_of(void *ctx) { return ctx ? static_cast<const char *>(ctx) : "null"; }

int own_rep(remote_session_req *req, const uint8_t *msg, int len)
{
    g_events.push_back("rep:" + std::string(name_of(req->ctx)) + ":" +
                       std::string(reinterpret_cast<const char *>(msg), static_cast<size_t>(len)));
    // A value the library does not produce itself, so a test can tell that the batch passes the
    // callback's result through.
    return 7;
}
int own_timeout(remote_session_req *req)
{
    g_events.push_back("to:" + std::string(name_of(req->ctx)));
    return 0;
}
// Records the send instead of writing to a descriptor. For a batched request it is reached through
// sb_on_retry, both at the batch start and on later retries.
int own_retry(remote_session_req *req)
{
    g_events.push_back("send:" + std::string(name_of(req->ctx)));
    return 0;
}
int on_final(void *ctx)
{
    g_events.push_back("final:" + std::string(name_of(ctx)));
    return 0;
}

// Gives each test a fresh loop and an empty table. Freeing the table in TearDown times out and
// releases the requests a test left behind, so tests need not release them one by one.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kd::loop_init();
        g_events.clear();
        sc_ = kd_remote_allocate_session_context();
        ASSERT_NE(sc_, nullptr);
    }
    void TearDown() override
    {
        kd_remote_free_session_context(sc_);
        kd::loop_fini();
    }

    // Creates a request under the next free id with all three callbacks set. The ctx is filled in
    // afterwards because the constructor takes none, and on_retry is set because a batch refuses
    // requests without it. With max_retries 0 the first expiry is already the time-out.
    remote_session_req *request(const char *ctx, int max_retries = 0)
    {
        uint8_t sid = kd_remote_next_session(sc_);
        remote_session_req *req = kd_remote_new_session_req(sc_, sid, "q", 1, own_rep, own_timeout);
        EXPECT_NE(req, nullptr);
        if (req) {
            req->ctx = const_cast<char *>(ctx);
            kd_remote_session_init_retry(req, max_retries, own_retry);
        }
        return req;
    }
    // The owner's side of a reply: the request's callback, then release.
    int reply(remote_session_req *req, const char *msg)
    {
        // The callback must come before the release. For a batched request it leads to sb_on_rep,
        // which takes the request out of the batch and restores its callbacks, so the release then
        // sees a plain request and does not count it as complete a second time.
        int rc = req->on_rep(req, reinterpret_cast<const uint8_t *>(msg), int(strlen(msg)));
        kd_remote_release_session(sc_, req);
        return rc;
    }
    // As if `seconds` had passed since every running request was sent.
    void age(double seconds)
    {
        // A zero send time marks a request whose batch has not started. Moving it would make it
        // non-zero, and maintenance would then treat the request as expired.
        for (auto *req : sc_->sessions)
            if (req && req->tstamp != 0)
                req->tstamp -= seconds;
    }

    kdtest::LogCapture log_;
    remote_session_context *sc_ = nullptr;
};

TEST_F(SessionTest, IdsStartAtTenWrapAfter255AndSkipTakenSlots)
{
    // Asking for an id only moves next_sid on; the slot stays free until a request is created, so
    // 11 and 12 can come up again below.
    EXPECT_EQ(kd_remote_next_session(sc_), 10);
    EXPECT_EQ(kd_remote_next_session(sc_), 11);
    EXPECT_EQ(kd_remote_next_session(sc_), 12);
    ASSERT_NE(kd_remote_new_session_req(sc_, 13, nullptr, 0, nullptr, nullptr), nullptr);
    ASSERT_NE(kd_remote_new_session_req(sc_, 255, nullptr, 0, nullptr, nullptr), nullptr);
    ASSERT_NE(kd_remote_new_session_req(sc_, 10, nullptr, 0, nullptr, nullptr), nullptr);
    // The search resumes at 13, finds it taken and moves on.
    EXPECT_EQ(kd_remote_next_session(sc_), 14);
    sc_->next_sid = 254;
    std::vector<int> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(kd_remote_next_session(sc_));
    // 254 is free; then 255 and 10 are taken, which leads to 11; 12 follows, and 13 is skipped for
    // 14.
    EXPECT_EQ(got, (std::vector<int>{254, 11, 12, 14}));

    // Ids below 10 are never handed out or accepted.
    EXPECT_EQ(kd_remote_new_session_req(sc_, 9, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kd_remote_lookup_session(sc_, 3), nullptr);
    EXPECT_EQ(log_.count("Invalid session 3"), 1);
    EXPECT_EQ(kd_remote_new_session_req(sc_, 13, nullptr, 0, nullptr, nullptr), nullptr) << "taken";
    // Only 13, 255 and 10 were created; the refused calls leave the count alone.
    EXPECT_EQ(kd_remote_session_context_get_session_count(sc_), 3);
}

TEST_F(SessionTest, FullTableHandsOutAnIdInUseThatCannotBeCreated)
{
    for (int i = 0; i < REMOTE_SESSION_SLOTS; ++i)
        ASSERT_NE(kd_remote_new_session_req(sc_, kd_remote_next_session(sc_), "x", 1, nullptr, nullptr), nullptr) << i;
    // After a full lap the search stops at the id it began with, although that one is in use.
    // Callers find out when creating the request fails.
    uint8_t sid = kd_remote_next_session(sc_);
    EXPECT_GE(sid, 10);
    EXPECT_NE(kd_remote_lookup_session(sc_, sid), nullptr);
    EXPECT_EQ(kd_remote_new_session_req(sc_, sid, "x", 1, nullptr, nullptr), nullptr);
    // Releasing one frees exactly that id for the next search.
    kd_remote_release_session(sc_, kd_remote_lookup_session(sc_, 77));
    sc_->next_sid = 20;
    // Starting at 20, every slot up to 77 is still taken.
    EXPECT_EQ(kd_remote_next_session(sc_), 77);
}

TEST_F(SessionTest, RequestKeepsItsOwnCopyOfTheQuery)
{
    char query[] = "abc";
    remote_session_req *req = kd_remote_new_session_req(sc_, 42, query, 3, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    // Changing the caller's buffer must not reach the stored query.
    query[0] = 'z';
    EXPECT_EQ(std::string(reinterpret_cast<char *>(req->query), 3), "abc");
    EXPECT_EQ(req->timeout, 1.0);
    EXPECT_EQ(req->tstamp, kd_frame_now());
    EXPECT_EQ(kd_remote_lookup_session(sc_, 42), req);
}

TEST_F(SessionTest, RequestWithoutRetryIsReleasedOnceItsTimeoutHasPassed)
{
    remote_session_req *req = kd_remote_new_session_req(sc_, 30, "q", 1, own_rep, own_timeout);
    ASSERT_NE(req, nullptr);
    req->ctx = const_cast<char *>("r");
    // 0.9 is under the default time-out of 1.0; the further 0.2 brings the age to 1.1, which is
    // over it.
    age(0.9);
    kd_remote_maintain_session_context(sc_);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(kd_remote_lookup_session(sc_, 30), req);
    age(0.2);
    kd_remote_maintain_session_context(sc_);
    EXPECT_EQ(g_events, (std::vector<std::string>{"to:r"}));
    EXPECT_EQ(kd_remote_lookup_session(sc_, 30), nullptr);
    EXPECT_EQ(kd_remote_session_context_get_timeout_count(sc_), 1);
}

// Maintenance resends while retries + 1 is below max_retries. With 3, the first two expiries raise
// retries to 1 and 2, and at the third 2 + 1 is no longer below 3, so the request times out after
// two resends.
TEST_F(SessionTest, RequestIsRetriedOneTimeFewerThanMaxRetries)
{
    struct Case {
        int max_retries;
        int resends;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 4}};
    for (const auto &c : cases) {
        g_events.clear();
        const int before = kd_remote_session_context_get_timeout_count(sc_);
        remote_session_req *req = request("r", c.max_retries);
        // Kept apart because req is freed at the time-out; the loop asks the table by id before it
        // reads req again.
        const uint8_t sid = req->sid;
        int passes = 0;
        // The limit of 10 passes ends the loop if a request were retried for ever; the longest
        // case needs 5.
        while (kd_remote_lookup_session(sc_, sid) && passes < 10) {
            age(1.5);
            kd_remote_maintain_session_context(sc_);
            if (kd_remote_lookup_session(sc_, sid)) {
                EXPECT_EQ(req->tstamp, kd_frame_now()) << "a retry restarts the clock";
            }
            ++passes;
        }
        std::vector<std::string> want(static_cast<size_t>(c.resends), "send:r");
        want.push_back("to:r");
        EXPECT_EQ(g_events, want) << "max_retries " << c.max_retries;
        // The counter rises on every expiry, whether it leads to a resend or to the final
        // time-out.
        EXPECT_EQ(kd_remote_session_context_get_timeout_count(sc_) - before, c.resends + 1);
    }
}

TEST_F(SessionTest, FreeingTheTableTimesOutWhatIsStillOutstanding)
{
    request("a");
    request("b");
    kd_remote_free_session_context(sc_);
    // Already freed; TearDown then passes null, which is ignored.
    sc_ = nullptr;
    // The table is walked by rising id, so the request created first is timed out first.
    EXPECT_EQ(g_events, (std::vector<std::string>{"to:a", "to:b"}));
}

TEST_F(SessionTest, BatchSendsAtStartReportsOnceAfterTheLastAndStartsItsNext)
{
    static plugin_load_info pli{};
    pli.name = const_cast<char *>("tester");
    // Self-destructing batches: each frees itself when it ends, so neither pointer may be used
    // after its last request is done. Only the first has a plugin, so only it logs its end.
    session_batch *a = session_batch_ctor("first", 1, &pli);
    session_batch *b = session_batch_ctor("second", 1, nullptr);
    session_batch_set_on_final(a, on_final, const_cast<char *>("A"));
    session_batch_set_on_final(b, on_final, const_cast<char *>("B"));
    session_batch_set_next(a, b);
    EXPECT_EQ(session_batch_get_next(a), b);

    remote_session_req *a1 = request("a1"), *a2 = request("a2"), *a3 = request("a3", 3);
    remote_session_req *b1 = request("b1");
    for (auto *r : {a1, a2, a3})
        ASSERT_EQ(session_batch_append_session(a, r), 0);
    ASSERT_EQ(session_batch_append_session(b, b1), 0);
    EXPECT_EQ(a1->tstamp, 0) << "stopped until the batch starts";
    age(10);
    kd_remote_maintain_session_context(sc_);
    EXPECT_TRUE(g_events.empty()) << "maintenance leaves appended requests alone";

    ASSERT_EQ(session_batch_start(a), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"send:a1", "send:a2", "send:a3"}));
    EXPECT_NE(a1->ctx, (void *)"a1") << "the batch stays in front between callbacks";
    g_events.clear();

    EXPECT_EQ(reply(a1, "ok"), 7) << "the request's own result is passed on";
    EXPECT_EQ(session_batch_get_pending_count(a), 2u);
    EXPECT_EQ(session_batch_get_complete_count(a), 1u);
    // Saved now because maintenance frees a2 when it times out.
    const uint8_t a2_sid = a2->sid;
    // At age 2, a2 is within its 5 seconds while a3 is past its 1.0 and is resent with a new send
    // time. Adding 4 makes a2 6 seconds old, so with no retries it times out, and a3 is resent for
    // the second time. a2 has the lower id and is handled first in that pass.
    a2->timeout = 5; // a2 times out, a3 is retried twice and then answered
    age(2);
    kd_remote_maintain_session_context(sc_);
    age(4);
    kd_remote_maintain_session_context(sc_);
    EXPECT_EQ(kd_remote_lookup_session(sc_, a2_sid), nullptr);
    EXPECT_EQ(session_batch_get_complete_count(a), 2u);
    EXPECT_EQ(g_events, (std::vector<std::string>{"rep:a1:ok", "send:a3", "to:a2", "send:a3"}));
    g_events.clear();

    // This empties the pending list, so the batch ends inside the call and frees itself; a must
    // not be touched from here on.
    reply(a3, "done");
    // The next batch is started before the first one reports.
    EXPECT_EQ(g_events, (std::vector<std::string>{"rep:a3:done", "send:b1", "final:A"}));
    // The count is padded to two places after a reply, hence the two spaces before the 3.
    EXPECT_EQ(log_.count("[tester] first batch count  3, elapsed"), 1);
    g_events.clear();
    reply(b1, "x");
    EXPECT_EQ(g_events, (std::vector<std::string>{"rep:b1:x", "final:B"}));
    // Both batches freed themselves (the sanitizer build checks for leaks).
}

TEST_F(SessionTest, RefusedAppendsSetKdErrnoAndLeaveTheBatchAsItWas)
{
    // Not self-destructing, so the test has to destroy it.
    session_batch *sb = session_batch_ctor("refusals", 0, nullptr);
    std::vector<remote_session_req *> reqs;
    for (int i = 0; i < SESSION_BATCH_MAX; ++i) {
        reqs.push_back(request("r"));
        ASSERT_EQ(session_batch_append_session(sb, reqs.back()), 0) << i;
    }
    // Created directly rather than through request(), which would have given it an on_retry.
    remote_session_req *no_retry =
        kd_remote_new_session_req(sc_, kd_remote_next_session(sc_), "q", 1, own_rep, own_timeout);
    remote_session_req *extra = request("extra");

    struct Case {
        const char *what;
        session_batch *sb;
        remote_session_req *req;
        int err;
    };
    session_batch *small = session_batch_ctor("small", 0, nullptr);
    // Append looks for a duplicate before it looks at the room left, so reqs[3] is reported as a
    // duplicate even though the batch is full. The extra request belongs to no batch and gets as
    // far as the full check.
    const Case cases[] = {
        {"21st", sb, extra, KD_ERR_FULL},
        {"no on_retry", small, no_retry, KD_ERR_INVALID},
        {"already pending", sb, reqs[3], KD_ERR_DUPLICATE},
        {"pending elsewhere", small, reqs[4], KD_ERR_DUPLICATE},
    };
    for (const auto &c : cases) {
        kd_errno = 0;
        EXPECT_EQ(session_batch_append_session(c.sb, c.req), -1) << c.what;
        EXPECT_EQ(kd_errno, c.err) << c.what;
    }
    EXPECT_EQ(session_batch_get_pending_count(sb), 20u);
    EXPECT_EQ(session_batch_get_pending_count(small), 0u);
    // A refused append leaves the request untouched, so extra can still go into the other batch.
    EXPECT_EQ(extra->ctx, (void *)"extra");

    ASSERT_EQ(session_batch_append_session(small, extra), 0);
    ASSERT_EQ(session_batch_start(small), 0);
    kd_errno = 0;
    remote_session_req *late = request("late");
    EXPECT_EQ(session_batch_append_session(small, late), -1);
    EXPECT_EQ(kd_errno, KD_ERR_IN_PROGRESS);
    // The started mark is not cleared again, so a batch can be started only once.
    EXPECT_EQ(session_batch_start(small), -1) << "started once";

    // The destructor gives every pending request back its own context and callbacks.
    session_batch_dtor(sb);
    // This one is running with extra still pending. Destroying it restores the request but runs
    // neither its callbacks nor on_final.
    session_batch_dtor(small);
    EXPECT_EQ(reqs[0]->ctx, (void *)"r");
    EXPECT_EQ(reqs[0]->on_rep, own_rep);
    EXPECT_EQ(reqs[0]->on_retry, own_retry);
    EXPECT_EQ(extra->on_timeout, own_timeout);
}

TEST_F(SessionTest, EmptyBatchEndsAtStart)
{
    static plugin_load_info pli{};
    pli.name = const_cast<char *>("tester");
    session_batch *sb = session_batch_ctor("empty", 0, &pli);
    session_batch_set_on_final(sb, on_final, const_cast<char *>("E"));
    // With nothing to send, the start itself ends the batch, so on_final has run before the call
    // returns.
    ASSERT_EQ(session_batch_start(sb), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"final:E"}));
    // An end without a reply uses the other log format, with no "batch" word and no padding.
    EXPECT_EQ(log_.count("[tester] empty count 0, elapsed"), 1);
    // Start and end read the same loop time, since the loop does not run in between; the
    // difference is exactly zero.
    EXPECT_EQ(session_batch_get_elapsed(sb), 0.0);
    // The batch outlives its end because self_destruct is 0, so it can still be read and must be
    // destroyed here.
    EXPECT_STREQ(session_batch_get_name(sb), "empty");
    session_batch_dtor(sb);
}

TEST_F(SessionTest, ReleasingABatchedRequestTakesItOutOfTheBatch)
{
    session_batch *sb = session_batch_ctor("rel", 1, nullptr);
    session_batch_set_on_final(sb, on_final, const_cast<char *>("R"));
    remote_session_req *keep = request("keep"), *drop = request("drop");
    session_batch_append_session(sb, keep);
    session_batch_append_session(sb, drop);
    session_batch_start(sb);
    g_events.clear();
    // Releasing runs none of the request's callbacks. The batch counts it as complete and drops it
    // from the list, and goes on because keep is still pending.
    kd_remote_release_session(sc_, drop); // the owner gives up on it
    EXPECT_EQ(session_batch_get_pending_count(sb), 1u);
    EXPECT_TRUE(g_events.empty());
    // The last request ends the batch, which frees itself; no destructor call follows.
    reply(keep, "k");
    EXPECT_EQ(g_events, (std::vector<std::string>{"rep:keep:k", "final:R"}));
}

TEST_F(SessionTest, BatchedRequestWhoseRetryWasTakenAwayRunsOnToItsTimeout)
{
    session_batch *sb = session_batch_ctor("noretry", 1, nullptr);
    session_batch_set_on_final(sb, on_final, const_cast<char *>("N"));
    remote_session_req *req = request("n");
    ASSERT_EQ(session_batch_append_session(sb, req), 0);
    // The null goes into the batch's saved copy, while sb_on_retry stays on the request.
    // Maintenance therefore still counts retries up to the new limit of 2.
    kd_remote_session_init_retry(req, 2, nullptr); // after the append: the batch keeps it
    // The start sets the send time even when nothing can be sent; without it the request would
    // never time out and the batch would never end.
    ASSERT_EQ(session_batch_start(sb), 0);
    EXPECT_TRUE(g_events.empty()) << "nothing to send with";
    age(1.5);
    kd_remote_maintain_session_context(sc_); // the one retry sends nothing
    EXPECT_TRUE(g_events.empty());
    // The first expiry used up the one retry and restarted the clock; now retries is 1, 1 + 1 is
    // not below 2, and the time-out follows.
    age(1.5);
    kd_remote_maintain_session_context(sc_);
    EXPECT_EQ(g_events, (std::vector<std::string>{"to:n", "final:N"}));
    // The table was empty at the start, so the request had the first id, 10.
    EXPECT_EQ(kd_remote_lookup_session(sc_, 10), nullptr);
}

TEST_F(SessionTest, SendReqWritesTheQueryToSocketsAndOtherDescriptors)
{
    // Two type bytes and five letters make the length of 7.
    remote_session_req *req = kd_remote_new_session_req(sc_, 50, "\x01\x02query", 7, nullptr, nullptr);
    ASSERT_NE(req, nullptr);
    char buf[16] = {};

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A socket is written with send and MSG_NOSIGNAL, which is what turns the closed peer below
    // into EPIPE.
    EXPECT_EQ(kd_remote_send_req(sv[0], req), 7);
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "\x01\x02query");
    // A peer that has gone is an error for the caller, not a signal for the process.
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(kd_remote_send_req(sv[0], req), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);

    // A pipe is not a socket, so this send takes the plain write path.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(kd_remote_send_req(p[1], req), 7);
    EXPECT_EQ(read(p[0], buf, sizeof buf), 7);
    close(p[0]);
    close(p[1]);
    // The bytes 01 02 read as 0x0201 and appear as "201" in the log, which prints hex without
    // leading zeros.
    const uint16_t mt = static_cast<uint16_t>(0x01 | 0x02 << 8); // this processor's order (little-endian)
    EXPECT_EQ(log_.count("Dest " + std::to_string(p[1]) + ", req session 50, req mt " +
                         (std::ostringstream() << std::hex << mt).str()),
              1);
}

} // namespace
