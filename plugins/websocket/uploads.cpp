// Files through the browser: uploads by HTTP POST to "/upload" (ordinary
// files, customer certificates, settings profiles) and download links under
// "/pub" made on request of other plug-ins.
//
// Every path is the card's, opened under KD_ROOT. Uploads need a session of
// a user above Guest. A request's files are written under temporary names
// and put under their own once the request has ended well: all of them, or
// none (a dropped or refused request leaves no file behind, whole or
// partial); a staged file goes once it is checked. A login whose password
// is public stages nothing (certificates, settings profiles), keeps
// nothing in the card's memory and never takes the name of a file that is
// there; its files land in a folder of their own, within its share of the
// media disk (media_disk.cpp).
#include "session_text.h"
#include "ws.h"

#include <kd/file_name.h>
#include <kd/media_dir.h>
#include <kd/write_all.h>
#include <kerrow/cuvent.h>
#include <kerrow/log.h>
#include <kerrow/path.h>
#include <kerrow/store.h>

#include <libwebsockets.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ws {
namespace {

constexpr const char *kMediaDir = kd::kMediaDir;
constexpr const char *kTmpDir = "/tmp/";
constexpr const char *kTmpSecurityDir = "/tmp/security/";
constexpr const char *kTmpCertDir = "/tmp/security/https-customer-certificate/";
constexpr const char *kTmpProfilesDir = "/tmp/settings-profiles/";
constexpr const char *kTmpProfilesHttpsDir = "/tmp/settings-profiles/https-settings-profiles/";
constexpr const char *kSecurityDir = "/var/local/solvera/security/";
constexpr const char *kCustomerCertDir = "/var/local/solvera/security/https-customer-certificate/";
constexpr const char *kProfilesDir = "/var/local/solvera/profiles/";

const char *const kPostFields[] = {"uploadfile", "uploadsubmit"};

// The form's own text around the file (boundaries, part headers, the
// submit field) on top of a file's limit.
constexpr size_t kFormOverhead = 64u << 10;
// Body bytes of a refused upload read and dropped, so that the browser can
// read the answer (a close with bytes unread resets the connection, and a
// client still sending loses what came before); a client that sends more
// is cut off. An operator's upload that fails on its way (the disk ran
// full) is read to its end: he gets the answer, whatever its size. One
// refused at once has its answer before its body, whoever sends it.
constexpr size_t kDrainMax = 1u << 20;
constexpr const char *kMediaDiskFull = "the media disk is full";
constexpr const char *kMemoryFull = "the card's memory for uploads (/tmp) is full";
constexpr const char *kNamedTwice = "the request names a file twice";
constexpr const char *kStagedAlone = "a certificate or settings profile is uploaded alone, one file to a request";

// The answer of the verification event being emitted, kept by the upload
// that asked: the listeners answer before the emit returns.
unsigned char *g_verify_answer = nullptr;

bool is_dir(const std::string &path, bool no_link)
{
    struct stat st;
    if (!no_link)
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A private staging directory: ours, a real directory, 0700.
bool is_private_dir(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    return (st.st_mode & 0777) == 0700 || chmod(path.c_str(), 0700) == 0;
}

// A directory made if missing. Staging directories in /tmp are private and
// never reached through a symbolic link (anyone may make links there).
bool ensure_dir(const std::string &path, mode_t mode, bool no_link)
{
    if ((mkdir(path.c_str(), mode) != 0 && errno != EEXIST) || !is_dir(path, no_link)) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Mkdir:%s error", me(), path.c_str());
        return false;
    }
    return true;
}

// Makes every missing directory of a card path below the root.
bool ensure_dirs(const char *card_path, mode_t mode, bool no_link = false)
{
    const std::string root = kd::rooted("");
    const std::string full = kd::rooted(card_path);
    for (size_t i = root.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i)
        if (!ensure_dir(full.substr(0, i), i + 1 == full.size() ? mode : 0755, no_link))
            return false;
    if (full.back() != '/' && !ensure_dir(full, mode, no_link))
        return false;
    if (no_link && !is_private_dir(full)) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Mkdir:%s error", me(), full.c_str());
        return false;
    }
    return true;
}

// Copies src into dir/name through a hidden temporary file, flushed and
// renamed, so readers never see half a file.
bool copy_into(const std::string &src, const std::string &dir, const std::string &name)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        if (errno == ENOENT)
            WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Source file does not exist: %s", me(), src.c_str());
        else
            WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Error opening source file: %s", me(), src.c_str());
        return false;
    }
    std::string tmp = dir + "." + name + ".XXXXXX";
    int out = mkstemp(tmp.data());
    if (out < 0) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Error opening destination file: %s", me(), (dir + name).c_str());
        close(in);
        return false;
    }
    bool ok = true;
    char buf[8192];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 || !kd::write_all(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    close(in);
    ok = ok && rename(tmp.c_str(), (dir + name).c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Error opening destination file: %s", me(), (dir + name).c_str());
        return false;
    }
    WS_LOG_BRAKED(KD_LOG_INFO, "[%s] File copied successfully to %s", me(), (dir + name).c_str());
    return true;
}

// An accepted certificate becomes the only file of the customer directory.
bool copy_certificate(const std::string &name)
{
    if (!ensure_dirs(kSecurityDir, 0755) || !ensure_dirs(kCustomerCertDir, 0755))
        return false;
    const std::string dir = kd::rooted(kCustomerCertDir);
    const std::string src = kd::rooted(kTmpCertDir) + name;
    if (!copy_into(src, dir, name))
        return false;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || name == e->d_name)
                continue;
            if (unlinkat(dirfd(d), e->d_name, 0) == 0)
                WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Deleted file: %s", me(), e->d_name);
            else
                WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Unable to delete file", me());
        }
        closedir(d);
    } else {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Unable to open directory", me());
    }
    kd_store_save_string(nullptr, "frame/certificatefilepath", (std::string(kCustomerCertDir) + name).c_str());
    return true;
}

bool copy_settingsprofile(const std::string &name)
{
    if (!ensure_dirs(kProfilesDir, 0755))
        return false;
    return copy_into(kd::rooted(kTmpProfilesHttpsDir) + name, kd::rooted(kProfilesDir), name);
}

// Per HTTP connection, allocated (zeroed) by the library.
struct per_session_data {
    lws *wsi; // its connection: an open file counts at the door with it
    lws_spa *spa;
    int fd;
    int fd_open;
    int upload_cert;    // "security" in the query string
    int upload_profile; // "profile" in the query string
    int public_login;   // the session's account has a public password
    int in_memory;      // its files may go to the card's memory: `reserved` is counted there
    int status;         // the answer when not 200: refused request or failed upload
    int answered;       // refused at once: the answer went before the body, which is dropped
    unsigned char verified;
    char filename[64];
    char tmpname[512];
    char fullname[512];
    size_t file_length;
    size_t limit;          // the most file bytes this upload may carry
    size_t drained;        // body bytes dropped after a refusal
    size_t reserved;       // the request's declared length, counted in the uploads' memory total
    size_t media_reserved; // the same, counted against the media disk's room
    size_t drain_max;      // body bytes read and dropped after a failure, at most
    const char *why;       // the answer's text, when it has one
    char reason[160];      // room for an answer's text made for this request
};
static_assert(sizeof per_session_data::filename > kd::kFileNameMax);

// The answer's text, kept with the request until it is answered.
void set_reason(per_session_data &pss, const std::string &why)
{
    std::snprintf(pss.reason, sizeof pss.reason, "%s", why.c_str());
    pss.why = pss.reason;
}

// The files the request has written whole so far (none: an empty list).
std::vector<written_upload> &written(const per_session_data &pss) { return state().uploads_written[&pss]; }

// Counts the request's declared length against what the uploads being
// received into the card's memory may hold together; false (and nothing
// counted) when it would pass that.
bool reserve_memory(per_session_data &pss, size_t declared)
{
    size_t &held = state().uploads_in_memory;
    const size_t total = g_upload_limits.memory;
    if (declared > total || held > total - declared) {
        WS_LOG_BRAKED(KD_LOG_WARNING,
                      "[%s] Upload refused: uploads into the card's memory hold %zu bytes, %zu more would pass %zu.",
                      me(), held, declared, total);
        return false;
    }
    held += declared;
    pss.reserved = declared;
    pss.in_memory = 1;
    return true;
}

void release_memory(per_session_data &pss)
{
    size_t &held = state().uploads_in_memory;
    held -= std::min(held, pss.reserved);
    pss.reserved = 0;
    pss.in_memory = 0;
}

// Whether the request's files go to the card's memory: staged, or ordinary
// on a card without its media directory.
bool lands_in_memory(const per_session_data &pss)
{
    return pss.upload_cert || pss.upload_profile || !is_dir(kd::rooted(kMediaDir), false);
}

// Why the request's account may not upload what it asks to; null when it may.
const char *public_refusal(const per_session_data &pss)
{
    if (!pss.public_login)
        return nullptr;
    if (pss.upload_cert)
        return kPublicChangesNoCertificate;
    if (pss.upload_profile)
        return kPublicChangesNoProfile;
    if (lands_in_memory(pss))
        return kPublicKeepsNoFileInMemory;
    return nullptr;
}

// Puts a written file under its name: for a login whose password is
// public, only where no file is (EEXIST otherwise), so that it never
// replaces one an operator put there.
bool place_upload(const per_session_data &pss, const written_upload &f)
{
    if (!pss.public_login)
        return rename(f.tmp.c_str(), f.full.c_str()) == 0;
    if (renameat2(AT_FDCWD, f.tmp.c_str(), AT_FDCWD, f.full.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a link fails where a name is taken.
    if (link(f.tmp.c_str(), f.full.c_str()) != 0)
        return false;
    unlink(f.tmp.c_str());
    return true;
}

// A partial file is never left behind.
void drop_partial(per_session_data &pss)
{
    if (!pss.fd_open)
        return;
    close(pss.fd);
    pss.fd_open = 0;
    door_drop_file(pss.wsi);
    unlink(pss.tmpname);
}

// Nor are the files of a request that did not end well.
void drop_written(const per_session_data &pss)
{
    auto &all = state().uploads_written;
    const auto it = all.find(&pss);
    if (it == all.end())
        return;
    for (const written_upload &f : it->second)
        unlink(f.tmp.c_str());
    all.erase(it);
}

bool verify(per_session_data &pss, const char *event)
{
    pss.verified = 0; // refused unless a listener says otherwise
    g_verify_answer = &pss.verified;
    kd_cuvent_emit(nullptr, event, pss.filename);
    g_verify_answer = nullptr;
    return pss.verified != 0;
}

// Why the request may not bring one more file of this name; 0 when it may.
int refuse_file(per_session_data &pss, const char *filename)
{
    // A name the page shows as it is: nothing that climbs, hides, turns or
    // breaks the page (the client's text is not echoed, in the log or the
    // answer).
    const char *why = kd::file_name_fault(filename ? filename : "");
    int status = HTTP_STATUS_BAD_REQUEST;
    const std::vector<written_upload> &done = written(pss);
    if (why) {
    } else if (std::ranges::any_of(done, [&](const written_upload &f) { return f.name == filename; })) {
        why = kNamedTwice;
    } else if ((pss.upload_cert || pss.upload_profile) && !done.empty()) {
        why = kStagedAlone;
    } else if (pss.public_login && !public_file_fits()) {
        // Counted file by file, whatever request brings them: the files of
        // the uploads on their way lie in the folder too.
        set_reason(pss, public_files_refusal());
        why = pss.why;
        status = kInsufficientStorage;
    } else {
        return 0;
    }
    WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload refused: %s.", me(), why);
    pss.why = why;
    return status;
}

int open_upload(per_session_data &pss, const char *filename)
{
    drop_partial(pss);
    if (const int status = refuse_file(pss, filename))
        return status;
    std::snprintf(pss.filename, sizeof pss.filename, "%s", filename);
    std::string dir;
    if (pss.upload_cert) {
        if (!ensure_dirs(kTmpSecurityDir, 0700, true) || !ensure_dirs(kTmpCertDir, 0700, true))
            return 500;
        dir = kd::rooted(kTmpCertDir);
    } else if (pss.upload_profile) {
        if (!ensure_dirs(kTmpProfilesDir, 0700, true) || !ensure_dirs(kTmpProfilesHttpsDir, 0700, true))
            return 500;
        dir = kd::rooted(kTmpProfilesHttpsDir);
    } else {
        dir = kd::rooted(kMediaDir);
        if (!is_dir(dir, false)) {
            // Into memory only within the room the request was counted for.
            if (!pss.in_memory) {
                WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload of %s refused: %s.", me(), pss.filename,
                              pss.public_login ? kPublicKeepsNoFileInMemory : "the media directory is gone");
                return pss.public_login ? HTTP_STATUS_FORBIDDEN : HTTP_STATUS_SERVICE_UNAVAILABLE;
            }
            dir = kd::rooted(kTmpDir);
        } else if (pss.public_login && (dir = public_upload_dir()).empty()) {
            WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Upload of %s refused: no folder for public uploads.", me(), pss.filename);
            return HTTP_STATUS_SERVICE_UNAVAILABLE;
        }
    }
    if (dir.back() != '/')
        dir += '/';
    const int t = std::snprintf(pss.tmpname, sizeof pss.tmpname, "%swsXXXXXX", dir.c_str());
    const int f = std::snprintf(pss.fullname, sizeof pss.fullname, "%s%s", dir.c_str(), pss.filename);
    if (t < 0 || f < 0 || static_cast<size_t>(t) >= sizeof pss.tmpname || static_cast<size_t>(f) >= sizeof pss.fullname)
        return 500;
    // Refused before a byte is written; place_upload checks again at the end.
    if (struct stat st; pss.public_login && lstat(pss.fullname, &st) == 0) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload of %s refused: %s.", me(), pss.filename, kPublicReplacesNoFile);
        return HTTP_STATUS_FORBIDDEN;
    }
    // The file counts at the door with its connection's socket: the card
    // never runs out of descriptors, however many uploads trickle in.
    if (!door_hold_file(pss.wsi)) {
        WS_LOG_BRAKED(KD_LOG_WARNING,
                      "[%s] Upload of %s refused: the card holds as many connections and files as "
                      "it takes.",
                      me(), pss.filename);
        return HTTP_STATUS_SERVICE_UNAVAILABLE;
    }
    pss.fd = mkstemp(pss.tmpname);
    if (pss.fd < 0) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Error writing %s, %s.", me(), pss.filename, std::strerror(errno));
        door_drop_file(pss.wsi);
        return 500;
    }
    pss.fd_open = 1;
    pss.file_length = 0;
    return 0;
}

// The answer to a file that could not be written whole: the disk ran full,
// or another failure.
int write_failed(per_session_data &pss, int err)
{
    WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Error writing %s, %s.", me(), pss.filename, std::strerror(err));
    if (err != ENOSPC && err != EDQUOT)
        return 500;
    pss.why = pss.in_memory ? kMemoryFull : kMediaDiskFull;
    return kInsufficientStorage;
}

int write_upload(per_session_data &pss, const char *buf, int len)
{
    if (static_cast<size_t>(len) > pss.limit - pss.file_length) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload of %s refused: larger than %zu bytes.", me(), pss.filename,
                      pss.limit);
        drop_partial(pss);
        return HTTP_STATUS_REQ_ENTITY_TOO_LARGE;
    }
    if (!kd::write_all(pss.fd, buf, static_cast<size_t>(len))) {
        const int err = errno;
        drop_partial(pss);
        return write_failed(pss, err);
    }
    pss.file_length += static_cast<size_t>(len);
    return 0;
}

// The file's last byte came: it is kept, whole, under its temporary name
// until the request ends.
int finish_file(per_session_data &pss)
{
    const int fd = pss.fd;
    pss.fd_open = 0;
    bool whole = fsync(fd) == 0;
    whole = close(fd) == 0 && whole;
    const int err = errno;
    door_drop_file(pss.wsi);
    if (whole) {
        try {
            written(pss).push_back({pss.filename, pss.tmpname, pss.fullname});
            return 0;
        } catch (const std::bad_alloc &) {
            unlink(pss.tmpname);
            return 500;
        }
    }
    unlink(pss.tmpname);
    return write_failed(pss, err);
}

// A staged certificate or settings profile (the request's only file),
// checked and installed; its staged copy goes either way, so that the
// card's memory keeps none.
int install_staged(per_session_data &pss, std::vector<written_upload> &files)
{
    const written_upload f = files.front();
    if (rename(f.tmp.c_str(), f.full.c_str()) != 0) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Failed rename: %s.", me(), std::strerror(errno));
        return 500; // its temporary file goes with the request
    }
    files.clear();
    std::snprintf(pss.filename, sizeof pss.filename, "%s", f.name.c_str());
    const bool installed = pss.upload_cert ? verify(pss, "customer_certificate_filename") && copy_certificate(f.name)
                                           : verify(pss, "settings profile verify") && copy_settingsprofile(f.name);
    unlink(f.full.c_str());
    return installed ? 0 : 400;
}

// The request ended well: its files are put under their names, all of them
// or, when one cannot be, none (a login whose password is public finds a
// name taken meanwhile: the files placed for it go again; an operator's
// replace those of their names, which cannot be taken back, and his
// rename fails only for a fault of the disk).
int place_request(per_session_data &pss)
{
    std::vector<written_upload> &files = written(pss);
    if (pss.upload_cert || pss.upload_profile) {
        const int status = files.empty() ? 0 : install_staged(pss, files);
        if (!status)
            WS_LOG_BRAKED(KD_LOG_NOTICE, "[%s] Successfully uploaded file %s.", me(), pss.filename);
        return status;
    }
    size_t placed = 0;
    for (; placed < files.size(); ++placed)
        if (!place_upload(pss, files[placed]))
            break;
    if (placed == files.size()) {
        for (const written_upload &f : files)
            WS_LOG_BRAKED(KD_LOG_NOTICE, "[%s] Successfully uploaded file %s.", me(), f.name.c_str());
        files.clear();
        return 0;
    }
    const int err = errno;
    for (size_t i = 0; pss.public_login && i < placed; ++i)
        unlink(files[i].full.c_str());
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(placed));
    if (err == EEXIST) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload of %s refused: %s.", me(), files.front().name.c_str(),
                      kPublicReplacesNoFile);
        return HTTP_STATUS_FORBIDDEN;
    }
    WS_LOG_BRAKED(KD_LOG_ERR, "[%s] Failed rename: %s.", me(), std::strerror(err));
    return 500;
}

// The file handler of the POST parser. A failure is kept as the answer
// and the rest of the body is read and dropped, so the browser gets it.
int file_upload_cb(void *data, const char *, const char *filename, char *buf, int len,
                   lws_spa_fileupload_states state) noexcept
{
    auto &pss = *static_cast<per_session_data *>(data);
    if (pss.status)
        return 0;
    switch (state) {
    case LWS_UFS_OPEN: pss.status = open_upload(pss, filename); break;
    case LWS_UFS_CONTENT:
        if (pss.fd_open && len > 0)
            pss.status = write_upload(pss, buf, len);
        break;
    case LWS_UFS_FINAL_CONTENT:
        if (!pss.fd_open)
            break;
        if (len > 0)
            pss.status = write_upload(pss, buf, len);
        if (!pss.status)
            pss.status = finish_file(pss);
        break;
    case LWS_UFS_CLOSE: break;
    }
    return 0;
}

// The body length the request announces; 0 when it announces none.
size_t declared_length(lws *wsi)
{
    char text[32] = {};
    if (lws_hdr_copy(wsi, text, sizeof text, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno || end == text || *end)
        return SIZE_MAX; // unreadable: as good as too long
    return static_cast<size_t>(n);
}

// The request is answered: the connection waits for the next one, or is
// closed.
int completed(lws *wsi) { return lws_http_transaction_completed(wsi) ? -1 : 0; }

int answer(lws *wsi, unsigned int status, const char *why = nullptr)
{
    return lws_return_http_status(wsi, status, why) ? -1 : completed(wsi);
}

// An upload refused from its head alone is answered at once, and what its
// client still sends is read and dropped as after any refusal (see
// LWS_CALLBACK_HTTP_BODY), within drain_max (an operator's upload that
// had room by its length: to its end) and the time the door gives a body:
// nothing of it is kept. The library takes a POST that gives no
// length to be followed by 100 MiB: a chunked body has no end it finds,
// and is cut off at the bound; a request that names no body at all has
// none to drop, and its connection ends with the answer (the door would
// not time what followed).
int refuse_at_once(lws *wsi, per_session_data &pss, unsigned int status, const char *why = nullptr)
{
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0 &&
        lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) <= 0) {
        lws_return_http_status(wsi, status, why);
        return -1;
    }
    pss.status = static_cast<int>(status);
    pss.answered = 1;
    return lws_return_http_status(wsi, status, why) ? -1 : 0;
}

void release(per_session_data *pss)
{
    if (!pss)
        return;
    if (pss->spa) {
        lws_spa_destroy(pss->spa);
        pss->spa = nullptr;
    }
    drop_partial(*pss);
    drop_written(*pss);
    release_memory(*pss);
    release_media(pss->public_login, pss->media_reserved);
    pss->media_reserved = 0;
}

int http_callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *pss = static_cast<per_session_data *>(user);
    switch (reason) {
    case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        if (const unsigned status = http_request_fault(wsi)) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Request refused with status %u.", me(), status);
            lws_return_http_status(wsi, status, nullptr);
            return -1;
        }
        return 0;
    case LWS_CALLBACK_HTTP: {
        if (!pss)
            return answer(wsi, HTTP_STATUS_NOT_FOUND);
        release(pss);
        std::memset(pss, 0, sizeof *pss);
        pss->drain_max = kDrainMax;
        pss->wsi = wsi;
        char query[257] = {};
        if (lws_hdr_copy_fragment(wsi, query, sizeof query, WSI_TOKEN_HTTP_URI_ARGS, 0) > 0) {
            WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Received Query String: %s", me(), query);
            pss->upload_cert = std::strstr(query, "security") != nullptr;
            pss->upload_profile = !pss->upload_cert && std::strstr(query, "profile") != nullptr;
        }
        if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) <= 0)
            return answer(wsi, HTTP_STATUS_NOT_FOUND);
        pss->limit = pss->upload_cert || pss->upload_profile ? g_upload_limits.staged : g_upload_limits.file;
        // A body without a length (chunked) would reach the file with its
        // framing; one too long is not worth reading. Both are answered at
        // once.
        if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0)
            return refuse_at_once(wsi, *pss, HTTP_STATUS_LENGTH_REQUIRED);
        const size_t declared = declared_length(wsi);
        if (declared > pss->limit + kFormOverhead) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload refused: larger than %zu bytes.", me(), pss->limit);
            return refuse_at_once(wsi, *pss, HTTP_STATUS_REQ_ENTITY_TOO_LARGE);
        }
        // Refusals for want of rights are answered once the body is read.
        const ws_user *user = ws_origin_allowed(wsi) ? ws_session_uploader(wsi) : nullptr;
        if (!user) {
            pss->status = HTTP_STATUS_FORBIDDEN;
            return 0;
        }
        pss->public_login = user->password_public;
        if (const char *why = public_refusal(*pss)) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload by %s refused: %s.", me(), user->uname, why);
            pss->status = HTTP_STATUS_FORBIDDEN;
            return 0;
        }
        if (!pss->public_login)
            pss->drain_max = std::max(kDrainMax, declared);
        // Past the memory's total, at once: the room comes back as the
        // uploads in progress end.
        if (lands_in_memory(*pss)) {
            if (!reserve_memory(*pss, declared))
                return refuse_at_once(wsi, *pss, HTTP_STATUS_SERVICE_UNAVAILABLE);
            return 0;
        }
        // Past the media disk's room, or the public login's share of it:
        // at once, with the reason.
        std::string why;
        if (const unsigned status = reserve_media(pss->public_login, declared, why)) {
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Upload by %s refused: %s.", me(), user->uname, why.c_str());
            return refuse_at_once(wsi, *pss, status, why.c_str());
        }
        pss->media_reserved = declared;
        return 0;
    }
    case LWS_CALLBACK_HTTP_BODY:
        if (!pss)
            return 0;
        if (pss->status) {
            pss->drained += len;
            if (pss->drained <= pss->drain_max)
                return 0;
            WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Body of a refused upload past %zu bytes: closing the connection.", me(),
                          pss->drain_max);
            return -1;
        }
        if (!pss->spa) {
            pss->spa = lws_spa_create(wsi, kPostFields, 2, 1024, file_upload_cb, pss);
            if (!pss->spa)
                return -1;
        }
        return lws_spa_process(pss->spa, static_cast<const char *>(in), static_cast<int>(len)) ? -1 : 0;
    case LWS_CALLBACK_HTTP_BODY_COMPLETION: {
        if (!pss)
            return -1;
        if (pss->answered) {
            release(pss);
            return completed(wsi);
        }
        if (pss->spa)
            lws_spa_finalize(pss->spa);
        if ((pss->fd_open || !pss->filename[0]) && !pss->status)
            pss->status = HTTP_STATUS_BAD_REQUEST; // no file, or one that never ended
        if (!pss->status)
            pss->status = place_request(*pss);
        const unsigned int status =
            pss->status ? static_cast<unsigned int>(pss->status) : static_cast<unsigned int>(HTTP_STATUS_OK);
        release(pss);
        return answer(wsi, status, pss->why);
    }
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP: release(pss); return 0;
    case LWS_CALLBACK_WSI_DESTROY: door_connection_gone(wsi); return 0;
    default: return lws_callback_http_dummy(wsi, reason, user, in, len);
    }
}

} // namespace

// Firmware packages are the largest uploads; a package's byte count has
// always fitted a signed 32-bit number, and 1 GiB leaves room to grow while
// bounding what one upload can put on the card's disk. Certificates and
// settings profiles are staged in /tmp, which is memory on the card (the
// card takes a certificate of at most 1 MiB): together, uploads into
// memory hold twice the largest staged file, so that a certificate and a
// profile of any size taken fit at once, and no more, however many come.
upload_limits g_upload_limits = {1u << 30, 16u << 20, 32u << 20};

size_t http_session_data_size() { return sizeof(per_session_data); }

int ws_http_cb(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept
{
    in_lws_callback guard;
    try {
        return http_callback(wsi, reason, user, in, len);
    } catch (const std::exception &e) {
        WS_LOG_BRAKED(KD_LOG_ERR, "[%s] HTTP callback failed: %s", me(), e.what());
        return -1;
    }
}

void ws_on_verify_answer(cuvent_wrapper *w)
{
    if (g_verify_answer && w->emit_ctx)
        *g_verify_answer = *static_cast<const unsigned char *>(w->emit_ctx) != 0;
}

// "request_publish_dir": a link in the link directory to a file or a
// directory of the card, served under "/pub" by its name.
void ws_on_publish_dir_request(cuvent_wrapper *w)
{
    const char *path = static_cast<const char *>(w->emit_ctx);
    if (!path || !*path)
        return;
    const std::string target = kd::rooted(path);
    struct stat st;
    if (stat(target.c_str(), &st) != 0) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Unable to create download link for '%s'. File does not exist.", me(), path);
        return;
    }
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    base = base.substr(base.rfind('/') + 1);
    if (base.empty() || base == "." || base == ".." || base.size() > 100) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Unable to create download link for '%s'. Cannot create symlink.", me(),
                      path);
        return;
    }
    const std::string link = kd::rooted(kLinkRoot) + base;
    if (unlink(link.c_str()) != 0 && errno != ENOENT) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Unable to create download link for '%s'. Cannot remove existing symlink.",
                      me(), path);
        return;
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        WS_LOG_BRAKED(KD_LOG_WARNING, "[%s] Unable to create download link for '%s'. Cannot create symlink.", me(),
                      path);
        return;
    }
    WS_LOG_BRAKED(KD_LOG_INFO, "[%s] Created symlink at '%s' to '%s'.", me(), link.c_str(), target.c_str());
}

} // namespace ws
