// CA sessions and their receiver keys as a client sees them: session rows,
// key imports from the upload directory, revocation through the idle pass,
// and the key files that carry the keys across restarts.
#include "param_fixture.h"
#include "test_keys.h"

#include "cfg/ca_key_table.h"

#include <kerrow/store.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mcftest::calls_t;

// The tests here act as a client does, setting parameter paths, and then compare what should
// agree: the key table of the session record, the rows under param_entitlements, the key file on
// disk, the calls made to the outputs and the log. A session has to be added before its paths
// exist. Calls to the outputs made before load() are not in the lists that the tests expect after
// it, so a test that loads late checks only the later ones.
class CaRows : public mcftest::ParamTest {
protected:
    // The base set-up comes first because upload_dir() is built from root_. The assertion keeps a
    // test body from running without keys, as the tests index keys[0] to keys[3] unchecked.
    void SetUp() override
    {
        ParamTest::SetUp();
        fs::create_directories(upload_dir());
        ASSERT_FALSE(mcftest::rsa_keys().empty()) << "openssl genpkey made no key";
    }

    // On-card mode from here on (the oem marker): the store keeps its file.
    void keep_store_in_file()
    {
        fs::create_directories(root_ / "opt/pkg/var");
        std::ofstream(root_ / "opt/pkg/var/oem") << "";
        // The marker is in place before the restart, so the second start finds it. Sessions of the
        // first run go with it: RemovingASessionTakesItsKeyFileAndStoredValues expects the ids to
        // begin at 0 again after this.
        TearDown();
        SetUp();
    }
    fs::path upload_dir() const { return fs::path(root_.path()) / "media/hd0/media"; }
    fs::path key_file(int id) const
    {
        // The real path lies under the test's root, while log messages and the import parameter
        // name the same directory without that prefix, as /var/local/solvera.
        return fs::path(root_.path()) / ("var/local/solvera/ca_keys_" + std::to_string(id) + ".pub.csv");
    }
    static std::string route(int session, const std::string &key)
    {
        return "mcastfwdr/rules/ca_sessions/ca_session_" + std::to_string(session) + "/" + key;
    }
    // The number in the path is the id the key got when it was added, not its place in the list:
    // once key 0 is revoked, the other key is still found at ca_key_1.
    static std::string key_route(int session, unsigned key, const char *leaf)
    {
        return route(session, "entitlements/ca_key_" + std::to_string(key) + "/" + leaf);
    }
    // A session added as a client does it (the newest record).
    cfg_ca *add_session()
    {
        // EXPECT and not ASSERT, since the fatal form can only be used in a function that returns
        // void.
        EXPECT_EQ(set("mcastfwdr/add_ca_session", "Yes"), PARAM_SET_SUCCESS);
        cfg_ca *last = nullptr;
        // The last record is the newest because the list is in order of adding, not of id. With
        // session 1 left and 0 removed, the next session gets id 0 but stands behind 1.
        for (cfg_ca &c : mcf::records<cfg_ca>(mcf_cfg.ca_sessions))
            last = &c;
        return mcftest::must(last, "the added CA session");
    }
    void upload(const std::string &name, const std::string &text) const
    {
        // The stream is a temporary, closed at the end of the statement, so the whole text is in
        // the file before a following set reads it.
        std::ofstream(upload_dir() / name, std::ios::binary) << text;
    }
    static std::vector<std::string> key_ids(const cfg_ca &ca)
    {
        std::vector<std::string> ids;
        for (const ca_key_entry &e : mcf::records<ca_key_entry>(ca.biss2ca_rxrs->entries))
            ids.emplace_back(e.key_id_str);
        return ids;
    }
    // The ids that a table must show when it took the first n RSA keys in order. at() throws if
    // fewer keys were made.
    static std::vector<std::string> rsa_ids(size_t n)
    {
        std::vector<std::string> ids;
        for (size_t i = 0; i < n; ++i)
            ids.push_back(mcftest::rsa_keys().at(i).id_text);
        return ids;
    }
    // Looks at the type of each slot instead of trusting the list's length, so a slot that holds
    // no parameter is not taken for a key row.
    static size_t rows(const cfg_ca &ca)
    {
        size_t n = 0;
        const size_t count = kd_param_list_count(ca.param_entitlements);
        for (size_t i = 0; i < count; ++i)
            n += kd_param_get_type(kd_param_list_index(ca.param_entitlements, int(i))) != PARAMTYPE_NONE;
        return n;
    }
    // The PEM texts of a key file.
    static std::vector<std::string> pems_in(const std::string &text)
    {
        // Works because a key file has quotes around the PEM only, not around the name and the id.
        // From "A"; rx; 1 and "B"; rx; 2 on the next line it returns A and B, with the line feeds
        // inside a PEM kept. An opening quote without its closing one ends the search, and that
        // part is dropped.
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = text.find('"', at)) != std::string::npos) {
            const size_t end = text.find('"', at + 1);
            if (end == std::string::npos)
                break;
            out.push_back(text.substr(at + 1, end - at - 1));
            // Goes on behind the closing quote, which would otherwise be taken as the opening
            // quote of the next text.
            at = end + 1;
        }
        return out;
    }
};

TEST_F(CaRows, SessionSettersRefuseOutOfRangeAndHandTheFlagsToTheOutputs)
{
    cfg_ca *ca = add_session();
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(value(route(0, "type")), "BISS2-CA");
    struct Case {
        const char *key, *text;
        param_set_result rc;
    } cases[] = {
        {"biss_ca_key_period", "0", PARAM_SET_FAILURE},
        {"biss_ca_key_period", "121", PARAM_SET_FAILURE},
        {"biss_ca_key_period", "1", PARAM_SET_SUCCESS},
        {"biss_ca_key_period", "120", PARAM_SET_SUCCESS},
        {"biss_ca_key_period", "601", PARAM_SET_FAILURE},
        {"biss_ca_entitlement_session_id", "-1", PARAM_SET_SUCCESS},
        {"biss_ca_entitlement_session_id", "65536", PARAM_SET_FAILURE},
        {"biss_ca_emm_pid", "19", PARAM_SET_FAILURE},
        {"biss_ca_emm_pid", "8192", PARAM_SET_FAILURE},
        {"biss_ca_ecm_pid", "8191", PARAM_SET_SUCCESS},
        {"type", "BISS2-E", PARAM_SET_SUCCESS},
        {"type", "biss2-e", PARAM_SET_FAILURE},
    };
    // The cases run in order on one session, and a refused value must leave the last accepted one.
    // For the key period 1 and then 120 are taken and 601 is refused, so 120 remains. Both EMM
    // PIDs are refused, so that field still has its initial 64. The type is compared with case, so
    // "biss2-e" does not match.
    for (const auto &c : cases)
        EXPECT_EQ(set(route(0, c.key), c.text), c.rc) << c.key << " " << c.text;
    EXPECT_EQ(ca->biss2ca_key_period, 120u);
    EXPECT_EQ(ca->biss2ca_esid, -1);
    EXPECT_EQ(ca->biss2ca_emm_pid, 64u);
    EXPECT_EQ(ca->biss2ca_ecm_pid, 8191u);
    EXPECT_EQ(ca->type, ECRTYPE_BISS2_E);
    EXPECT_TRUE(calls().empty()) << "nothing reaches the outputs before the configuration is loaded";

    load();
    EXPECT_EQ(set(route(0, "insert_watermark"), "Yes"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(route(0, "insert_watermark"), "Yes"), PARAM_SET_SUCCESS); // unchanged: nothing
    EXPECT_EQ(set(route(0, "prevent_decoded_forward"), "Yes"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(route(0, "prevent_descrambled_forward"), "Yes"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(route(0, "insert_watermark"), "No"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(route(0, "biss_ca_entitlement_session_id"), "-1"), PARAM_SET_SUCCESS); // no unchanged test
    EXPECT_EQ(set(route(0, "biss_ca_ecm_pid"), "100"), PARAM_SET_SUCCESS);
    EXPECT_EQ(set(route(0, "biss_ca_key_period"), "30"), PARAM_SET_SUCCESS); // read at the next key change
    // Each flags call carries the whole set, not just the change: 32 for the watermark, plus 64 is
    // 96, plus 128 is 224, and without the watermark 192. Eight sets give six calls, as the
    // repeated "Yes" and the key period add none. The session id is -1 already and still causes a
    // "ca tables" call.
    EXPECT_EQ(calls(), (calls_t{"ca flags 0 32", "ca flags 0 96", "ca flags 0 224", "ca flags 0 192", "ca tables 0",
                                "ca tables 0"}));
    EXPECT_EQ(log_.count("CA session 0 insert watermark (Yes)"), 1);
    EXPECT_EQ(log_.count("Restarting outputs to get CA session 0 ESID"), 1);
    EXPECT_EQ(log_.count("Restarting outputs to get CA session 0 ECM PID"), 1);
}

TEST_F(CaRows, ImportedKeysGetOneRowEachWithTheirIdAndOneKeyFileWrite)
{
    const auto &keys = mcftest::rsa_keys();
    // Both PEM forms of the RSA keys, the file's own names and ids ignored.
    upload("rx.pub.csv", mcftest::csv_lines({keys[0].spki_pem, keys[1].pkcs1_pem, keys[2].spki_pem, keys[3].pkcs1_pem},
                                            "other name"));
    cfg_ca *ca = add_session();
    load();
    // The watch below is on the directory, which must therefore exist before the first key file is
    // written.
    fs::create_directories(key_file(0).parent_path());
    // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting
    // for another event.
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, key_file(0).parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "rx.pub.csv"), PARAM_SET_SUCCESS);
    EXPECT_EQ(key_ids(*ca), rsa_ids(4));
    ASSERT_EQ(rows(*ca), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(value(key_route(0, i, "id")), keys[i].id_text) << i;
        // The label is looked up by place in the list and the id by path. Both give the same
        // number here because no key has been revoked yet.
        EXPECT_EQ(kd_param_get_label(kd_param_list_index(ca->param_entitlements, int(i))),
                  "CA Key " + std::to_string(i));
    }
    EXPECT_EQ(log_.count("CA session 0 start rx count 0"), 1);
    EXPECT_EQ(log_.count("CA session 0 end rx count 4"), 1);
    // Entitled on the outputs in table order, under the lock.
    calls_t want;
    // The expected calls are built from the table itself, so a call that is absent, doubled or out
    // of table order makes the comparison fail.
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(ca->biss2ca_rxrs->entries))
        want.push_back("entitle 0 " + std::string(e.key_pem));
    EXPECT_EQ(calls(), want);

    // The key file was put in place once, whole.
    char events[4096];
    int moved = 0;
    for (ssize_t n; (n = read(in, events, sizeof events)) > 0;)
        for (char *p = events; p < events + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            // Only a rename onto the key file's own name counts. Four keys in one import must give
            // one such event, not one for each key.
            moved += (ev->mask & IN_MOVED_TO) && std::string(ev->name) == "ca_keys_0.pub.csv";
            // Events vary in length: the fixed header is followed by len bytes of name, padding
            // included, so the step has to add both.
            p += sizeof(inotify_event) + ev->len;
        }
    close(in);
    EXPECT_EQ(moved, 1);
    const std::string file = mcftest::file_text(key_file(0));
    const std::vector<std::string> pems = pems_in(file);
    // Fatal, because the loop below uses the position of each PEM as an index into keys.
    ASSERT_EQ(pems.size(), 4u);
    const fs::path one = fs::path(root_.path()) / "one.pem";
    for (size_t i = 0; i < pems.size(); ++i) {
        std::ofstream(one) << pems[i];
        // Lets the openssl tool read each stored PEM as a public key, so the check does not rest
        // on the decoder that wrote the file.
        EXPECT_EQ(rigproc::capture({"openssl", "pkey", "-pubin", "-noout", "-in", one.string()}, rigproc::errors::apart)
                      .status,
                  0)
            << i;
        EXPECT_EQ(mcftest::openssl_key_id(one.string()), keys[i].id_text) << i;
        // The end of each line shows the name of the uploaded file and the id computed from the
        // key, in place of the "other name" and the id that stood in the upload.
        EXPECT_NE(file.find("\"; rx.pub.csv; " + keys[i].id_text + "\n"), std::string::npos) << i;
    }

    // The same file again adds nothing: every key is already entitled.
    EXPECT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "rx.pub.csv"), PARAM_SET_FAILURE);
    EXPECT_EQ(rows(*ca), 4u);
    EXPECT_EQ(mcftest::file_text(key_file(0)), file);
}

TEST_F(CaRows, ImportReadsWholeLinesAndSkipsOverlongOnes)
{
    const auto &keys = mcftest::rsa_keys();
    // An overlong line between two good ones, and a last line without its line feed.
    std::string text = mcftest::csv_lines({keys[0].spki_pem});
    // The line is well over the 8192 byte limit. The reader has to drop it up to its line feed; if
    // it went on in the middle, the rest would be read as a line of its own and the good key after
    // it could be lost.
    text += "\"" + std::string(20000, 'A') + "\"; long; x\n";
    text += mcftest::csv_lines({keys[1].spki_pem});
    // Without a line feed the line counts as unfinished, so the third key is not taken although
    // its PEM is complete. The import still succeeds with the two keys before it.
    text += "\"" + keys[2].spki_pem + "\"; last; 0000 0000 0000 0000";
    upload("mixed.pub.csv", text);
    cfg_ca *ca = add_session();
    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "mixed.pub.csv"), PARAM_SET_SUCCESS);
    EXPECT_EQ(key_ids(*ca), rsa_ids(2));
    EXPECT_EQ(log_.count("line longer than 8192 bytes skipped"), 1);

    // A single PEM file, from the key directory.
    fs::create_directories(key_file(0).parent_path());
    std::ofstream(key_file(0).parent_path() / "single.pub.pem") << keys[3].pkcs1_pem;
    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "/var/local/solvera/single.pub.pem"), PARAM_SET_SUCCESS);
    EXPECT_EQ(key_ids(*ca).back(), keys[3].id_text);
    // The first import used ids 0 and 1, so this key has id 2. Its name is the file name without
    // the directory.
    EXPECT_STREQ(ca_key_table_get_entry_by_id(ca->biss2ca_rxrs, 2)->key_name, "single.pub.pem");
}

TEST_F(CaRows, ImportNamesAFileInTheUploadDirectoryOnly)
{
    const auto &keys = mcftest::rsa_keys();
    const std::string good = mcftest::csv_lines({keys[0].spki_pem});
    // The same good text goes into each of the files below, so those that exist can only be
    // refused for their name, kind or place, not for what they hold.
    upload("ok.pub.csv", good);
    upload("keys.txt", good);
    fs::create_directories(upload_dir() / "sub");
    std::ofstream(upload_dir() / "sub/in.pub.csv") << good;
    fs::create_directories(upload_dir() / "dir.pub.csv");
    fs::create_symlink(upload_dir() / "ok.pub.csv", upload_dir() / "link.pub.csv");
    std::ofstream(fs::path(root_.path()) / "media/hd0/outside.pub.csv") << good;
    fs::create_directories(key_file(0).parent_path() / "deeper");
    std::ofstream(key_file(0).parent_path() / "deeper/k.pub.csv") << good;
    cfg_ca *ca = add_session();
    // A bare name is looked up in the upload directory and must end in an accepted suffix. A path
    // that climbs out, a subdirectory, a directory, a symbolic link and an empty name are refused.
    // An absolute path is refused even into the upload directory; the one such place that is
    // accepted is the key directory itself, neither below it nor through "..".
    for (const char *bad : {"../outside.pub.csv", "sub/in.pub.csv", "keys.txt", "dir.pub.csv", "link.pub.csv",
                            "missing.pub.csv", "/media/hd0/media/ok.pub.csv", "/var/local/solvera/../hd0.pub.csv",
                            "/var/local/solvera/deeper/k.pub.csv", "..", ""}) {
        EXPECT_EQ(set(route(0, "biss_ca_receiver_keys_file"), bad), PARAM_SET_FAILURE) << bad;
        EXPECT_EQ(rows(*ca), 0u) << bad;
    }
    EXPECT_FALSE(fs::exists(key_file(0)));
    // The counter-check: the file that was refused through its link and its absolute path is
    // accepted by its plain name.
    EXPECT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "ok.pub.csv"), PARAM_SET_SUCCESS);
    EXPECT_EQ(rows(*ca), 1u);
}

TEST_F(CaRows, EntitleReceiverRefusesLongDuplicateAndUnusableKeys)
{
    const auto &keys = mcftest::rsa_keys();
    cfg_ca *ca = add_session();
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), keys[0].pkcs1_pem.c_str()), PARAM_SET_SUCCESS);
    // The entitle call passes the PEM as it was set, here in the PKCS#1 form, and it is not
    // converted.
    EXPECT_EQ(calls(), (calls_t{"entitle 0 " + keys[0].pkcs1_pem})) << "entitled also before loading";
    // The same key in the other form is the same key.
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), keys[0].spki_pem.c_str()), PARAM_SET_FAILURE);
    // A PEM that the decoder would read but that does not fit the table's 1023 characters.
    const std::string padded = std::string(1100, '#') + "\n" + keys[1].spki_pem;
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), padded.c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), "not a key"), PARAM_SET_FAILURE);
    EXPECT_EQ(log_.count("Failed to get keyid from pem"), 1);
    // Private key material is never kept, even beside a public key.
    const std::string both = mcftest::ec_private_and_public_pem();
    ASSERT_NE(both.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), both.c_str()), PARAM_SET_FAILURE);
    // Four refusals so far: the second form of the first key, the overlong text, the text that is
    // no key and the private key. Only the third of them fails for want of a key id.
    EXPECT_EQ(log_.count("CA session 0: failed to add key"), 4);
    EXPECT_EQ(key_ids(*ca), rsa_ids(1));
    // The file keeps the form that came first; the refused SPKI form of the same key has not
    // replaced it.
    EXPECT_EQ(pems_in(mcftest::file_text(key_file(0))), (std::vector<std::string>{keys[0].pkcs1_pem}));
}

// Private key material in the line ends and layouts a pasted text may have.
TEST_F(CaRows, PrivateKeysAreRefusedInAnyLayoutAndNoKeyFileIsWritten)
{
    // A pair of its own each: the public key first, so that an id can be
    // taken, then the private key.
    auto public_first = [] {
        // The helper's text has the private key in front. The part from the public marker on is
        // moved to the start, and an absent marker gives an empty string, which the assertion
        // below catches.
        const std::string both = mcftest::ec_private_and_public_pem();
        const size_t split = both.find("-----BEGIN PUBLIC KEY-----");
        return split == std::string::npos ? std::string() : both.substr(split) + both.substr(0, split);
    };
    std::string crlf;
    for (char c : public_first())
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string last = public_first();
    // Must come before pop_back(), which is undefined on an empty string.
    ASSERT_FALSE(last.empty() || crlf.empty());
    last.pop_back(); // ends at the private key's end marker
    cfg_ca *ca = add_session();
    for (const std::string &text : {crlf, last}) {
        // Cleared for each text, so that the count of 1 below belongs to this text alone.
        log_.clear();
        unbrake();
        EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), text.c_str()), PARAM_SET_FAILURE) << text;
        EXPECT_EQ(log_.count("Key refused: the text holds a private key"), 1) << text;
    }
    EXPECT_EQ(rows(*ca), 0u);
    EXPECT_FALSE(fs::exists(key_file(0)));
}

TEST_F(CaRows, TheTableHoldsThreeThousandKeys)
{
    // One key more than the table holds: the import fills the table and the last key finds no
    // room.
    const std::vector<std::string> pems = mcftest::ec_pems(CA_KEY_TABLE_MAX + 1);
    ASSERT_EQ(pems.size(), size_t(CA_KEY_TABLE_MAX + 1));
    upload("many.pub.csv", mcftest::csv_lines(pems));
    cfg_ca *ca = add_session();
    // An import that overruns the table still succeeds with the keys that fitted, and the table,
    // the rows and the file must all stop at the same number.
    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "many.pub.csv"), PARAM_SET_SUCCESS);
    EXPECT_EQ(ca_key_table_get_length(ca->biss2ca_rxrs), CA_KEY_TABLE_MAX);
    EXPECT_EQ(rows(*ca), size_t(CA_KEY_TABLE_MAX));
    EXPECT_EQ(set(route(0, "biss_ca_entitle_receiver"), pems.back().c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(pems_in(mcftest::file_text(key_file(0))).size(), size_t(CA_KEY_TABLE_MAX));
}

TEST_F(CaRows, RevokeRemovesTheRowAtTheNextIdlePass)
{
    const auto &keys = mcftest::rsa_keys();
    upload("two.pub.csv", mcftest::csv_lines({keys[0].spki_pem, keys[1].spki_pem}));
    cfg_ca *ca = add_session();
    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "two.pub.csv"), PARAM_SET_SUCCESS);
    load();
    // Only "Yes" is a command here. "No" is refused, not accepted without effect.
    EXPECT_EQ(set(key_route(0, 0, "revoke"), "No"), PARAM_SET_FAILURE);
    ASSERT_EQ(set(key_route(0, 0, "revoke"), "Yes"), PARAM_SET_SUCCESS);
    // The revoke parameter is part of the row it removes, so the row may not go while its own set
    // is still running. The outputs hear of the revocation at once; the table, the row and the key
    // file follow in the idle pass.
    EXPECT_EQ(rows(*ca), 2u) << "the row outlives its own set";
    ASSERT_EQ(set(key_route(0, 0, "revoke"), "Yes"), PARAM_SET_SUCCESS); // a second "Yes" before the pass
    EXPECT_EQ(calls(), (calls_t{"revoke 0 " + keys[0].spki_pem, "revoke 0 " + keys[0].spki_pem}));
    EXPECT_EQ(log_.count("CA session 0: Updating active outputs"), 2);
    ASSERT_TRUE(mcftest::run_loop_until([&] { return rows(*ca) == 1; }));
    // Two sets made two calls to the outputs, but the key is removed once: the second request must
    // find nothing left to do.
    EXPECT_EQ(log_.count("CA session 0: revoking key " + keys[0].id_text), 1);
    EXPECT_EQ(key_ids(*ca), (std::vector<std::string>{keys[1].id_text}));
    EXPECT_EQ(value(key_route(0, 1, "id")), keys[1].id_text);
    EXPECT_EQ(pems_in(mcftest::file_text(key_file(0))), (std::vector<std::string>{keys[1].spki_pem}));

    // Revoked, then the session removed before the pass.
    ASSERT_EQ(set(key_route(0, 1, "revoke"), "Yes"), PARAM_SET_SUCCESS);
    // The removal of key 1 is still pending when its session goes. The idle pass has to notice
    // that the session no longer exists and not reach into the freed record.
    ASSERT_EQ(set("mcastfwdr/rem_ca_session", "0"), PARAM_SET_SUCCESS);
    bool passed = false;
    // Registered after the pending removal as a marker that idle work has run. The flag is on the
    // stack, and the loop below runs until it is set, so the pointer is still good when the
    // callback uses it.
    kd_frame_idle_register(&passed, [](void *p) { *static_cast<bool *>(p) = true; });
    ASSERT_TRUE(mcftest::run_loop_until([&] { return passed; }));
    EXPECT_EQ(mcfcfg_ca_session_find_by_id(0), nullptr);
    EXPECT_EQ(log_.count("revoking key " + keys[1].id_text), 0);
}

// With settings kept for this run only and with the store in its file (on
// a card), where the key file goes once the file no longer lists the session.
TEST_F(CaRows, RemovingASessionTakesItsKeyFileAndStoredValues)
{
    const auto &keys = mcftest::rsa_keys();
    // The run without the store file has to come first, because the marker that
    // keep_store_in_file() writes stays for the rest of the test.
    for (const bool on_card : {false, true}) {
        SCOPED_TRACE(on_card ? "store file" : "no store file");
        if (on_card)
            keep_store_in_file();
        add_session();
        add_session();
        char *ids = nullptr;
        ASSERT_EQ(kd_store_load_string(pli_, "mcastfwdr/ca_session_ids", &ids), 0);
        EXPECT_STREQ(ids, "0,1");
        // The store hands out an allocated string that the caller frees.
        std::free(ids);
        ASSERT_EQ(set(route(0, "biss_ca_entitle_receiver"), keys[0].spki_pem.c_str()), PARAM_SET_SUCCESS);
        ASSERT_TRUE(fs::exists(key_file(0)));
        // Written straight to the store so that there is a saved value of this session for the
        // removal to delete.
        kd_store_save_string(pli_, route(0, "biss_ca_key_period").c_str(), "60");
        load();

        EXPECT_EQ(set("mcastfwdr/rem_ca_session", "2"), PARAM_SET_FAILURE);
        ASSERT_EQ(set("mcastfwdr/rem_ca_session", "0"), PARAM_SET_SUCCESS);
        EXPECT_FALSE(fs::exists(key_file(0)));
        EXPECT_EQ(log_.count("its key file stays"), 0);
        EXPECT_EQ(kd_store_test_key(pli_, route(0, "biss_ca_key_period").c_str()), 0);
        // One table update for the removed session, and none for the refused removal of session 2,
        // which does not exist.
        EXPECT_EQ(calls(), (calls_t{"ca tables 0"}));
        ASSERT_EQ(kd_store_load_string(pli_, "mcastfwdr/ca_session_ids", &ids), 0);
        EXPECT_STREQ(ids, "1");
        std::free(ids);
        // A new session with the old id starts without keys.
        cfg_ca *again = add_session();
        // The lowest free id is given out again, although session 1 still exists. That is why
        // nothing may be left under id 0: a forgotten key file would entitle the old receivers in
        // the new session.
        ASSERT_EQ(again->id, 0);
        // No key file is a normal start, so loading returns 0 and not an error.
        EXPECT_EQ(cfg_ca_load_keys(again), 0);
        EXPECT_EQ(rows(*again), 0u);
    }
}

// While the store cannot write its file, the key files follow what the file
// may hold: a session it has not saved takes no keys (a restart would not
// bring the session back to hold them), a removed one keeps its key file
// (the file may still list it); once the store writes again, keys are kept.
TEST_F(CaRows, WhileTheStoreCannotWriteNoKeyFileIsWrittenOrRemoved)
{
    const auto &keys = mcftest::rsa_keys();
    keep_store_in_file();
    add_session();
    ASSERT_EQ(set(route(0, "biss_ca_entitle_receiver"), keys[0].spki_pem.c_str()), PARAM_SET_SUCCESS);
    // A directory in the place of the temporary file stops the store for root as well, which
    // permission bits would not do.
    const fs::path blocker = root_ / "var/local/solvera/store.json.tmp";
    fs::create_directory(blocker); // the store's temporary file cannot be made

    add_session();
    EXPECT_EQ(log_.count("CA session 1: the session list could not be saved"), 1);
    EXPECT_EQ(set(route(1, "biss_ca_entitle_receiver"), keys[1].spki_pem.c_str()), PARAM_SET_FAILURE);
    EXPECT_EQ(log_.count("CA session 1: the session is not saved yet, its keys are not kept"), 1);
    EXPECT_FALSE(fs::exists(key_file(1)));
    // The removal itself succeeds and the session is gone from memory; only the deletion of its
    // key file is held back.
    ASSERT_EQ(set("mcastfwdr/rem_ca_session", "0"), PARAM_SET_SUCCESS);
    EXPECT_TRUE(fs::exists(key_file(0)));
    EXPECT_EQ(log_.count("CA session 0: the session list could not be saved, its key file stays"), 1);

    fs::remove(blocker);
    // The very set that was refused above now succeeds; the session does not have to be added
    // again after the store recovers.
    EXPECT_EQ(set(route(1, "biss_ca_entitle_receiver"), keys[1].spki_pem.c_str()), PARAM_SET_SUCCESS);
    EXPECT_TRUE(fs::exists(key_file(1)));
}

TEST_F(CaRows, ReloadBringsTheKeysBackWithoutNames)
{
    const auto &keys = mcftest::rsa_keys();
    upload("rx.pub.csv", mcftest::csv_lines({keys[0].spki_pem, keys[1].pkcs1_pem}));
    cfg_ca *ca = add_session();
    ASSERT_EQ(set(route(0, "biss_ca_receiver_keys_file"), "rx.pub.csv"), PARAM_SET_SUCCESS);
    // A restart: the record and its row go, the key file stays.
    kd_param_list_delete_children(mcf_cfg.tbl_ca_sessions);
    // Removes the record only. The client's rem_ca_session would delete the key file too, and
    // nothing would be left to load.
    mcfcfg_remove_ca_session(ca);
    // The same id again, because the name of the key file is made from it.
    cfg_ca *back = mcfcfg_add_ca_session(0);
    mcastfwdr_allocate_rule_ca_session(mcf_cfg.tbl_ca_sessions, back);
    ASSERT_EQ(cfg_ca_load_keys(back), 0);
    EXPECT_EQ(key_ids(*back), rsa_ids(2));
    EXPECT_EQ(value(key_route(0, 1, "id")), keys[1].id_text);
    for (const ca_key_entry &e : mcf::records<ca_key_entry>(back->biss2ca_rxrs->entries))
        EXPECT_STREQ(e.key_name, "");
    // The import had written this name into the file. Its absence shows that loading writes the
    // file anew from the table, where the names are now empty.
    EXPECT_EQ(mcftest::file_text(key_file(0)).find("rx.pub.csv"), std::string::npos);
}

TEST_F(CaRows, ADamagedKeyFileIsSetAsideNotOverwritten)
{
    const auto &keys = mcftest::rsa_keys();
    fs::create_directories(key_file(3).parent_path());
    // A key file cut in the middle of its second line.
    const std::string whole = mcftest::csv_lines({keys[0].spki_pem, keys[1].spki_pem});
    const std::string cut = whole.substr(0, whole.size() - 200);
    std::ofstream(key_file(3), std::ios::binary) << cut;
    cfg_ca *ca = mcfcfg_add_ca_session(3);
    mcastfwdr_allocate_rule_ca_session(mcf_cfg.tbl_ca_sessions, ca);
    // Returns 0 despite the damage, because the complete first line gave a key. The file further
    // down, which gives none, returns -1.
    EXPECT_EQ(cfg_ca_load_keys(ca), 0);
    EXPECT_EQ(key_ids(*ca), rsa_ids(1));
    EXPECT_EQ(log_.count("CA session 3: key file /var/local/solvera/ca_keys_3.pub.csv is damaged, set aside as "
                         "ca_keys_3.pub.csv.damaged-"),
              1);
    std::vector<fs::path> aside;
    // The end of the name varies, so the search goes by its fixed beginning, and exactly one such
    // file must be there.
    for (const auto &e : fs::directory_iterator(key_file(3).parent_path()))
        if (e.path().filename().string().starts_with("ca_keys_3.pub.csv.damaged-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(mcftest::file_text(aside[0]), cut);
    // The new key file holds only what could be read; the cut second line survives in the file set
    // aside.
    EXPECT_EQ(pems_in(mcftest::file_text(key_file(3))), (std::vector<std::string>{keys[0].spki_pem}));

    // A file that is not a key file at all.
    std::ofstream(key_file(4), std::ios::binary) << std::string("\0\1\2", 3);
    cfg_ca *other = mcfcfg_add_ca_session(4);
    EXPECT_EQ(cfg_ca_load_keys(other), -1);
    EXPECT_FALSE(fs::exists(key_file(4)));
    EXPECT_EQ(log_.count("CA session 4: key file /var/local/solvera/ca_keys_4.pub.csv is damaged"), 1);
}

// The key file is replaced whole: a writer killed at any point leaves one
// generation or the other, never a mix or a part.
TEST_F(CaRows, AWriterKilledMidRewriteLeavesAWholeKeyFile)
{
    cfg_ca *ca = mcftest::must(mcfcfg_add_ca_session(5), "a new CA session");
    // The record's own table is kept here while the two generations take its place, and is put
    // back before the final load.
    ca_key_table *own = ca->biss2ca_rxrs;
    ca_key_table *gen[2] = {ca_key_table_ctor(), ca_key_table_ctor()};
    const std::vector<std::string> pems = mcftest::ec_pems(300);
    for (size_t i = 0; i < pems.size(); ++i) {
        // The generations differ in length, 300 keys against 200, and in the name on each line, so
        // a mixture of them cannot equal either text.
        ca_key_table_push(gen[1], "b", pems[i].c_str());
        if (i < 200)
            ca_key_table_push(gen[0], "a", pems[i].c_str());
    }
    std::string text[2];
    for (int g = 0; g < 2; ++g) {
        // Each generation is stored once undisturbed, which gives the two texts that the killed
        // writer's file is compared with.
        ca->biss2ca_rxrs = gen[g];
        ASSERT_EQ(cfg_ca_store_keys(ca), 0);
        text[g] = mcftest::file_text(key_file(5));
    }
    for (int round = 0; round < 40; ++round) {
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(done[0]);
            // The child rewrites the file without end, changing generation each time, and sends
            // one byte after each finished rewrite. It leaves by SIGKILL or _exit and so never
            // runs the fixture's clean-up on the parent's directory.
            for (unsigned i = 0;; ++i) {
                ca->biss2ca_rxrs = gen[i % 2];
                cfg_ca_store_keys(ca);
                if (write(done[1], "w", 1) != 1)
                    _exit(1);
            }
        }
        // With the parent's writing end closed, read() returns 0 if the child dies early;
        // otherwise the loop below would wait for ever.
        close(done[1]);
        // Killed somewhere in its next rewrites, after a few whole ones.
        char c;
        // Waits for one to three finished rewrites, depending on the round: round 4 waits for 1 +
        // 4 % 3 = 2. The kill then falls somewhere in the rewrites after those.
        for (int n = 0; n < 1 + round % 3 && read(done[0], &c, 1) == 1; ++n) {
        }
        kill(child, SIGKILL);
        int status = 0;
        // The child must be gone before the file is read, so that the comparison sees its last
        // state and not a rewrite in progress.
        waitpid(child, &status, 0);
        close(done[0]);
        const std::string now = mcftest::file_text(key_file(5));
        ASSERT_TRUE(now == text[0] || now == text[1]) << "round " << round << ": " << now.size() << " bytes";
    }
    // And it reads back whole.
    ca->biss2ca_rxrs = own;
    ASSERT_EQ(cfg_ca_load_keys(ca), 0);
    const int n = ca_key_table_get_length(ca->biss2ca_rxrs);
    // Which generation was last in place depends on the moment of the final kill, so both lengths
    // are right.
    EXPECT_TRUE(n == 200 || n == 300) << n;
    EXPECT_EQ(log_.count("damaged"), 0);
    ca_key_table_dtor(gen[0]);
    ca_key_table_dtor(gen[1]);
}

} // namespace
