// The stand-in client: the calls of dbi/ocidb/oci_client.h over a scripted
// in-memory database. One mutex guards all of it; an execution that waits
// for a break releases it while it waits. Like a client, it answers running
// out of memory with an error: a call whose work cannot be allocated fails
// with the record "ORA-04030: out of process memory" where it has an error
// handle, and with the bare error result where it has none.
#include "oci_standin.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "dbi/ocidb/oci_client.h"

// The codes tests put in Column::type must equal the client header's own codes, because OCIAttrGet
// passes them to the driver unchanged; a mismatch stops the build here rather than failing a test
// later.
static_assert(ocistandin::kNumber == SQLT_NUM && ocistandin::kDate == SQLT_DAT &&
              ocistandin::kClob == SQLT_CLOB && ocistandin::kBlob == SQLT_BLOB &&
              ocistandin::kAnsiDate == SQLT_DATE && ocistandin::kTimestamp == SQLT_TIMESTAMP &&
              ocistandin::kTimestampTz == SQLT_TIMESTAMP_TZ &&
              ocistandin::kTimestampLtz == SQLT_TIMESTAMP_LTZ && ocistandin::kRowid == SQLT_RDD);

// C linkage and default visibility export each call under the client's plain symbol name, even
// when the library is otherwise built with hidden visibility.
#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace ocistandin {
namespace {

// The driver's buffer for one bound parameter, kept exactly as given. OCIStmtExecute reads the
// value and the indicator from it, and Bound::set_* writes OUT values back through the same
// pointers.
struct Bind {
    void* addr;
    int size;
    int type;
    short* ind;
};
// The driver's buffer for one result column, which fill_row writes on each fetch. For descriptor
// types the buffer holds a pointer to a live descriptor rather than the value.
struct Define {
    void* addr;
    int size;
    int type;
    short* ind;
};

// One struct serves every handle and descriptor kind; each call checks type and descriptor against
// what it expects. Only the fields of the object's own kind are used.
struct Obj {
    ub4 type;
    bool descriptor;
    // error handle: the record is kept in the handle itself, so that
    // running out of memory can still be reported
    int errnum = 0;
    char msg[512] = {};
    bool has_error = false;
    // service context
    Obj* session = nullptr;
    Obj* server = nullptr;
    // Set by OCIBreak and cleared by the execution it wakes, so the next waiting execution blocks
    // again.
    bool broken = false;
    // session
    std::string user, password;
    // statement
    std::string sql;
    // Bind names reported by OCIStmtGetBindInfo; they must stay alive because the driver receives
    // pointers into these strings.
    std::vector<std::string> names;
    std::map<int, Bind> binds;
    std::map<int, Define> defines;
    // A copy of the scripted answer taken at execution, so later changes to the script do not
    // alter rows already being fetched.
    Answer ans;
    bool executed = false;
    bool open = false;
    // Index of the row the next OCIStmtFetch delivers; reset to 0 at each execution.
    size_t next_row = 0;
    unsigned prefetch = 1;
    // For a query, the rows fetched so far; for other statements, the scripted count of affected
    // rows.
    unsigned rowcount = 0;
    // parameter descriptor
    Column col;
    // LOB locator, date and timestamp descriptors
    std::string data;
    bool clob = false;
    bool temporary = false;
    uint64_t claimed_length = 0;
    // True while a piecewise LOB read is unfinished; pos and left then give the offset and the
    // bytes still owed.
    bool reading = false;
    uint64_t pos = 0, left = 0;
    When when;
};

// countdown reaches 0 on the call that fails; rc is returned then, and errnum and message become
// the error record when rc is an error or success-with-info.
struct Failure {
    int countdown, rc, errnum;
    std::string message;
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Every object that has been made and not yet freed. Each pointer the driver passes in is
    // checked against this set, so a freed or foreign pointer is rejected instead of dereferenced.
    std::set<Obj*> live;
    std::map<std::string, Answer> answers;
    // Looked up by the call's literal name, which allocates nothing: the
    // lookup runs in every call, also in those that must not fail for
    // lack of memory, such as freeing.
    std::multimap<std::string, Failure, std::less<>> failures;
    // Pointers to string literals, which live for the whole program, so recording a call copies no
    // text.
    std::vector<const char*> calls;  // the names, literals of the calls
    std::vector<BindCall> binds;
    std::vector<Execution> executions;
    std::vector<std::string> prepared;
    std::vector<uint64_t> lob_reads;
    std::string attached, user;
    int freed_temporaries = 0, commits = 0, rollbacks = 0;
    bool waiting = false;
    bool recording = true;  // the calls, texts, bindings, executions and reads
};

State& g()
{
    // A function-local static is built on first use, and its initialisation is thread-safe.
    static State s;
    return s;
}

void set_error(Obj* err, int errnum, const char* msg)
{
    // Only a live error handle receives the record; a null, freed or unknown handle silently gets
    // none.
    if (err && g().live.count(err)) {
        err->errnum = errnum;
        std::snprintf(err->msg, sizeof err->msg, "%s", msg);
        err->has_error = true;
    }
}

sword error(Obj* err, int errnum, const char* msg)
{
    set_error(err, errnum, msg);
    return OCI_ERROR;
}

// What a call answers when its work could not be allocated.
sword no_memory(const void* err)
{
    // Taking the lock here cannot deadlock: each call's handler runs only after its try block,
    // including ENTER's lock, has been left.
    std::lock_guard<std::mutex> lock(g().mu);
    return error(static_cast<Obj*>(const_cast<void*>(err)), 4030, "ORA-04030: out of process memory");
}

// Logs the call and fires an injected failure when one is due.
bool injected(const char* name, Obj* err, sword* rc)
{
    State& s = g();
    // The log is the tests' record, not the client's work: a call whose
    // entry cannot be kept goes on without it.
    try {
        if (s.recording)
            s.calls.push_back(name);
    } catch (const std::bad_alloc&) {
    }
    // Entries of the same name are visited in insertion order. The first whose countdown hits 0
    // fires and is erased, so each scripted failure fires once, and entries after it are not
    // counted down in that call.
    auto range = s.failures.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (--it->second.countdown == 0) {
            *rc = it->second.rc;
            // Other injected results return without touching the error handle, so no stale record
            // is left behind.
            if (*rc == OCI_ERROR || *rc == OCI_SUCCESS_WITH_INFO)
                set_error(err, it->second.errnum, it->second.message.c_str());
            s.failures.erase(it);
            return true;
        }
    }
    return false;
}

Obj* obj(const void* p)
{
    // Any pointer not found in live becomes null, which the calls turn into OCI_INVALID_HANDLE.
    auto* o = static_cast<Obj*>(const_cast<void*>(p));
    return o && g().live.count(o) ? o : nullptr;
}

// Each call holds the one mutex for its whole duration; a unique_lock is used so OCIStmtExecute
// can release it while waiting. An injected failure returns before any real work. E is null unless
// errp is a live handle.
#define ENTER(name, errp)                                  \
    std::unique_lock<std::mutex> lock(g().mu);             \
    Obj* E = obj(errp);                                    \
    (void)E;                                               \
    {                                                      \
        sword injected_rc;                                 \
        if (injected(name, E, &injected_rc))               \
            return injected_rc;                            \
    }

Obj* make(ub4 type, bool descriptor)
{
    // The unique_ptr frees the object if inserting it into live throws bad_alloc, so the failing
    // call leaks nothing and reports no memory.
    auto o = std::make_unique<Obj>();
    o->type = type;
    o->descriptor = descriptor;
    g().live.insert(o.get());
    return o.release();
}

void destroy(Obj* o)
{
    g().live.erase(o);
    delete o;
}

std::string two(int v)
{
    char b[16];
    // Always prints the magnitude with at least two digits: 7 gives "07", -5 gives "05", and 123
    // gives "123".
    std::snprintf(b, sizeof b, "%02d", v < 0 ? -v : v);
    return b;
}

// The format elements the driver uses; anything else is copied.
std::string format(const When& w, const std::string& fmt)
{
    std::string out;
    for (size_t i = 0; i < fmt.size();) {
        auto at = [&](const char* el) { return fmt.compare(i, std::strlen(el), el) == 0; };
        char b[32];
        if (at("YYYY")) {
            std::snprintf(b, sizeof b, "%04d", w.year);
            out += b;
            i += 4;
        } else if (at("HH24")) {
            out += two(w.hour);
            i += 4;
        } else if (at("FF9")) {
            // Nanoseconds are padded to nine digits, so 5 gives "000000005".
            std::snprintf(b, sizeof b, "%09ld", w.nanos);
            out += b;
            i += 3;
        } else if (at("TZH")) {
            // The sign comes from the whole offset and both parts print their magnitudes: -90
            // minutes gives TZH "-01" and TZM "30"; 330 gives "+05" and "30".
            out += (w.tz_minutes < 0 ? "-" : "+") + two(w.tz_minutes / 60);
            i += 3;
        } else if (at("TZM")) {
            out += two(w.tz_minutes % 60);
            i += 3;
        } else if (at("MM")) {
            out += two(w.month);
            i += 2;
        } else if (at("DD")) {
            out += two(w.day);
            i += 2;
        } else if (at("MI")) {
            out += two(w.minute);
            i += 2;
        } else if (at("SS")) {
            out += two(w.second);
            i += 2;
        } else {
            out += fmt[i++];
        }
    }
    return out;
}

sword put_text(Obj* E, const std::string& text, ub4* size, OraText* buf)
{
    // *size holds the buffer's capacity on entry and the text's length on return. No terminating
    // nul is written, and a text that does not fit leaves the buffer untouched.
    if (text.size() > *size)
        return error(E, 1801, "ORA-01801: date format is too long for internal buffer");
    std::memcpy(buf, text.data(), text.size());
    *size = static_cast<ub4>(text.size());
    return OCI_SUCCESS;
}

// The client's own packing of a date value (8 bytes).
void pack_date(void* to, const When& w)
{
    // The year is split high byte first; year 300 packs as 1 and 44. The eighth byte is always 0.
    // unpack_date reverses this and ignores that byte, so nanoseconds and offset come back as 0.
    unsigned char b[8] = {static_cast<unsigned char>(w.year >> 8), static_cast<unsigned char>(w.year),
                          static_cast<unsigned char>(w.month),    static_cast<unsigned char>(w.day),
                          static_cast<unsigned char>(w.hour),     static_cast<unsigned char>(w.minute),
                          static_cast<unsigned char>(w.second),   0};
    std::memcpy(to, b, 8);
}
When unpack_date(const void* from)
{
    unsigned char b[8];
    std::memcpy(b, from, 8);
    When w;
    w.year = b[0] << 8 | b[1];
    w.month = b[2];
    w.day = b[3];
    w.hour = b[4];
    w.minute = b[5];
    w.second = b[6];
    return w;
}

uint64_t chars_of(const std::string& s)
{
    uint64_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Fills the defines with the next row; false when a value was cut.
bool fill_row(Obj* st, Obj* E, sword* rc)
{
    // Callers make sure a row remains; next_row advances even if the row later fails to fill.
    const auto& row = st->ans.rows[st->next_row++];
    bool cut = false;
    for (auto& [pos, d] : st->defines) {
        // A definition outlives a change of the select list (a column
        // dropped from under SELECT *): positions the list no longer has
        // are not fetched.
        if (static_cast<size_t>(pos) > st->ans.columns.size())
            continue;
        // Positions are 1-based: a define at position 1 reads cell 0.
        const Cell& c = row.at(static_cast<size_t>(pos - 1));
        if (c.null) {
            *d.ind = -1;
            continue;
        }
        *d.ind = 0;
        switch (d.type) {
        case SQLT_STR: {
            // One byte is kept for the terminating nul. With size 4 and the text "hello", room is
            // 3, the buffer gets "hel", and the indicator is set to the full length, 5.
            size_t room = d.size > 0 ? static_cast<size_t>(d.size) - 1 : 0;
            size_t n = c.bytes.size() < room ? c.bytes.size() : room;
            std::memcpy(d.addr, c.bytes.data(), n);
            static_cast<char*>(d.addr)[n] = '\0';
            if (n < c.bytes.size()) {
                cut = true;
                *d.ind = c.bytes.size() > 32767 ? -2 : static_cast<short>(c.bytes.size());
            }
            break;
        }
        case SQLT_ODT:
            pack_date(d.addr, c.when);
            break;
        default: {
            // A descriptor column's define buffer holds a descriptor pointer, and the cell is
            // copied into that descriptor; a pointer that is not live fails the whole fetch.
            Obj* desc = obj(*static_cast<void**>(d.addr));
            if (!desc) {
                *rc = error(E, 24338, "ORA-24338: statement handle not executed");
                return true;
            }
            desc->when = c.when;
            desc->data = c.bytes;
            desc->clob = d.type == SQLT_CLOB;
            desc->temporary = c.temporary;
            desc->claimed_length = c.claimed_length;
            // A new value cancels any unfinished piecewise read of the descriptor's earlier value.
            desc->reading = false;
        }
        }
    }
    if (cut) {
        // Every column is still filled before the warning is set, so one cut column does not stop
        // the rest of the row.
        set_error(E, 1406, "ORA-01406: fetched column value was truncated\n");
        *rc = OCI_SUCCESS_WITH_INFO;
    }
    return !cut;
}

std::vector<std::string> names_in(const std::string& sql)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < sql.size(); i++) {
        // Text inside single quotes is skipped, so ':y' within a literal is no bind name; an
        // unterminated quote ends the scan.
        if (sql[i] == '\'') {
            i = sql.find('\'', i + 1);
            if (i == std::string::npos)
                break;
        } else if (sql[i] == ':') {
            std::string n;
            size_t j = i + 1;
            // Names are uppercased and duplicates are kept: "a = :id or b = :Id" gives ID, ID. A
            // colon not followed by a name character, as in ":=", gives nothing.
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '$' || sql[j] == '_'))
                n += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[j++])));
            if (!n.empty())
                names.push_back(n);
            // Set to the last name character so the loop's increment resumes just after the name.
            i = j - 1;
        }
    }
    return names;
}

}  // namespace

// ---- Scripting ---------------------------------------------------------------------

Cell null() { return Cell{}; }
Cell text(std::string s)
{
    Cell c;
    c.null = false;
    c.bytes = std::move(s);
    return c;
}
Cell date(When w)
{
    Cell c;
    c.null = false;
    c.when = w;
    return c;
}
Cell lob(std::string content, bool temporary)
{
    Cell c = text(std::move(content));
    c.temporary = temporary;
    return c;
}

void Bound::set_text(const std::string& s)
{
    // Copies at most size - 1 bytes and always ends with a nul; setting the indicator to 0 marks
    // the OUT value as not null.
    size_t n = s.size() < static_cast<size_t>(size) - 1 ? s.size() : static_cast<size_t>(size) - 1;
    std::memcpy(addr, s.data(), n);
    static_cast<char*>(addr)[n] = '\0';
    *ind = 0;
}
void Bound::set_int(int v)
{
    std::memcpy(addr, &v, sizeof v);
    *ind = 0;
}
void Bound::set_null() { *ind = -1; }

#define LOCKED std::lock_guard<std::mutex> lock(g().mu)

// Gives back the memory of a record too, not only its content: a test that
// counts the bytes a run leaves allocated resets inside the run.
template <class T>
void release(T& v)
{
    // Swapping with an empty object releases the capacity as well, which clear() would keep.
    T().swap(v);
}

void reset()
{
    LOCKED;
    State& s = g();
    release(s.answers);
    release(s.failures);
    release(s.calls);
    release(s.binds);
    release(s.executions);
    release(s.prepared);
    release(s.lob_reads);
    release(s.attached);
    release(s.user);
    // live is deliberately left alone, so handles the driver still holds stay valid across a
    // reset.
    s.freed_temporaries = s.commits = s.rollbacks = 0;
    s.recording = true;
}
void keep_records(bool on)
{
    LOCKED;
    g().recording = on;
}
void answer(const std::string& sql, Answer a)
{
    LOCKED;
    // A later answer for the same text replaces the earlier one; the text must match the prepared
    // statement exactly.
    g().answers[sql] = std::move(a);
}
void fail(const std::string& call, int rc, int errnum, const std::string& message, int nth)
{
    LOCKED;
    // Several failures may wait on the same call; nth counts from the next call, so 2 skips one
    // call and fails the one after.
    g().failures.insert({call, Failure{nth, rc, errnum, message}});
}
std::vector<std::string> calls()
{
    LOCKED;
    // The stored literal pointers are copied into strings for the caller.
    return {g().calls.begin(), g().calls.end()};
}
std::vector<BindCall> binds() { LOCKED; return g().binds; }
std::vector<Execution> executions() { LOCKED; return g().executions; }
std::vector<std::string> prepared() { LOCKED; return g().prepared; }
std::vector<uint64_t> lob_reads() { LOCKED; return g().lob_reads; }
std::string attached_to() { LOCKED; return g().attached; }
std::string user() { LOCKED; return g().user; }
int freed_temporaries() { LOCKED; return g().freed_temporaries; }
int commits() { LOCKED; return g().commits; }
int rollbacks() { LOCKED; return g().rollbacks; }
bool waiting_for_break() { LOCKED; return g().waiting; }
int live_handles()
{
    LOCKED;
    int n = 0;
    // Handles and descriptors share the same set and are told apart only by the descriptor flag.
    for (Obj* o : g().live)
        n += !o->descriptor;
    return n;
}
int live_descriptors()
{
    LOCKED;
    int n = 0;
    for (Obj* o : g().live)
        n += o->descriptor;
    return n;
}

}  // namespace ocistandin

// ---- The client calls ---------------------------------------------------------------

using namespace ocistandin;

STANDIN_API sword OCIEnvCreate(OCIEnv** envp, ub4, void*, void* (*)(void*, size_t),
                               void* (*)(void*, void*, size_t), void (*)(void*, void*), size_t, void**)
try {
    ENTER("OCIEnvCreate", nullptr);
    *envp = reinterpret_cast<OCIEnv*>(make(OCI_HTYPE_ENV, false));
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIHandleAlloc(const void* parent, void** h, ub4 type, size_t, void**)
try {
    ENTER("OCIHandleAlloc", nullptr);
    // Only an environment may parent a handle, whereas OCIDescriptorAlloc accepts any live parent.
    Obj* env = obj(parent);
    if (!env || env->type != OCI_HTYPE_ENV)
        return OCI_INVALID_HANDLE;
    *h = make(type, false);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIHandleFree(void* h, ub4 type)
try {
    ENTER("OCIHandleFree", nullptr);
    Obj* o = obj(h);
    // Freeing needs the exact type given at allocation, and a descriptor cannot be freed as a
    // handle; a second free finds the pointer gone from live.
    if (!o || o->descriptor || o->type != type)
        return OCI_INVALID_HANDLE;
    destroy(o);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIDescriptorAlloc(const void* parent, void** d, ub4 type, size_t, void**)
try {
    ENTER("OCIDescriptorAlloc", nullptr);
    if (!obj(parent))
        return OCI_INVALID_HANDLE;
    *d = make(type, true);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIDescriptorFree(void* d, ub4 type)
try {
    ENTER("OCIDescriptorFree", nullptr);
    Obj* o = obj(d);
    if (!o || !o->descriptor || o->type != type)
        return OCI_INVALID_HANDLE;
    destroy(o);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIAttrSet(void* h, ub4 htype, void* value, ub4 size, ub4 attr, OCIError* err)
try {
    ENTER("OCIAttrSet", err);
    Obj* o = obj(h);
    if (!o || o->type != htype)
        return OCI_INVALID_HANDLE;
    // Built for every attribute but read only by the user name and password cases.
    std::string text = value ? std::string(static_cast<const char*>(value), size) : std::string();
    switch (attr) {
    case OCI_ATTR_SERVER: o->server = obj(value); break;
    case OCI_ATTR_SESSION: o->session = obj(value); break;
    case OCI_ATTR_USERNAME: o->user = text; break;
    case OCI_ATTR_PASSWORD: o->password = text; break;
    // Reads sizeof(unsigned) bytes from value, whatever size says.
    case OCI_ATTR_PREFETCH_ROWS: std::memcpy(&o->prefetch, value, sizeof o->prefetch); break;
    default: return error(E, 24315, "ORA-24315: illegal attribute type");
    }
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIAttrGet(const void* h, ub4 htype, void* value, ub4* size, ub4 attr, OCIError* err)
try {
    ENTER("OCIAttrGet", err);
    Obj* o = obj(h);
    if (!o || o->type != htype)
        return OCI_INVALID_HANDLE;
    auto put4 = [&](ub4 v) { std::memcpy(value, &v, sizeof v); };
    auto put2 = [&](int v) {
        ub2 s = static_cast<ub2>(v);
        std::memcpy(value, &s, sizeof s);
    };
    switch (attr) {
    case OCI_ATTR_PARAM_COUNT: put4(static_cast<ub4>(o->ans.columns.size())); break;
    case OCI_ATTR_ROW_COUNT: put4(o->rowcount); break;
    case OCI_ATTR_PREFETCH_ROWS: put4(o->prefetch); break;
    case OCI_ATTR_DATA_TYPE: put2(o->col.type); break;
    case OCI_ATTR_DATA_SIZE: put2(o->col.size); break;
    // The returned pointer points into the parameter descriptor's own string and stays valid until
    // that descriptor is freed.
    case OCI_ATTR_NAME:
        *static_cast<const char**>(value) = o->col.name.c_str();
        *size = static_cast<ub4>(o->col.name.size());
        break;
    default: return error(E, 24315, "ORA-24315: illegal attribute type");
    }
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIErrorGet(void* h, ub4 recno, OraText*, sb4* code, OraText* buf, ub4 bufsiz, ub4 type)
try {
    ENTER("OCIErrorGet", nullptr);
    Obj* o = obj(h);
    if (!o || type != OCI_HTYPE_ERROR || o->type != OCI_HTYPE_ERROR)
        return OCI_INVALID_HANDLE;
    // Each handle keeps only one record, so any record number other than 1 reports no data.
    if (recno != 1 || !o->has_error)
        return OCI_NO_DATA;
    *code = o->errnum;
    size_t len = std::strlen(o->msg);
    size_t n = len < bufsiz - 1 ? len : bufsiz - 1;
    std::memcpy(buf, o->msg, n);
    buf[n] = '\0';
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(nullptr);
}

STANDIN_API sword OCIServerAttach(OCIServer* srv, OCIError* err, const OraText* link, sb4 len, ub4)
try {
    ENTER("OCIServerAttach", err);
    if (!obj(srv))
        return OCI_INVALID_HANDLE;
    // len is the link's length in bytes; no nul is expected.
    g().attached = link ? std::string(reinterpret_cast<const char*>(link), static_cast<size_t>(len)) : "";
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIServerDetach(OCIServer* srv, OCIError* err, ub4)
try {
    ENTER("OCIServerDetach", err);
    return obj(srv) ? OCI_SUCCESS : OCI_INVALID_HANDLE;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCISessionBegin(OCISvcCtx* svc, OCIError* err, OCISession* sess, ub4, ub4)
try {
    ENTER("OCISessionBegin", err);
    Obj* s = obj(svc);
    Obj* u = obj(sess);
    if (!s || !u)
        return OCI_INVALID_HANDLE;
    // OCI_ATTR_SERVER must be set on the service context first, otherwise the session cannot
    // begin.
    if (!s->server)
        return error(E, 12154, "ORA-12154: TNS:could not resolve the connect identifier specified");
    // Records the user set on the session handle, not the one on the service context.
    g().user = u->user;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCISessionEnd(OCISvcCtx* svc, OCIError* err, OCISession* sess, ub4)
try {
    ENTER("OCISessionEnd", err);
    return obj(svc) && obj(sess) ? OCI_SUCCESS : OCI_INVALID_HANDLE;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCITransCommit(OCISvcCtx* svc, OCIError* err, ub4)
try {
    ENTER("OCITransCommit", err);
    if (!obj(svc))
        return OCI_INVALID_HANDLE;
    g().commits++;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCITransRollback(OCISvcCtx* svc, OCIError* err, ub4)
try {
    ENTER("OCITransRollback", err);
    if (!obj(svc))
        return OCI_INVALID_HANDLE;
    g().rollbacks++;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIBreak(void* h, OCIError* err)
try {
    ENTER("OCIBreak", err);
    Obj* s = obj(h);
    if (!s)
        return OCI_INVALID_HANDLE;
    // The flag is set on the handle given here, and an execution waits on the flag of its service
    // context, so a break must name that service context to wake it.
    s->broken = true;
    g().cv.notify_all();
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIStmtPrepare(OCIStmt* stmt, OCIError* err, const OraText* text, ub4 len, ub4, ub4)
try {
    ENTER("OCIStmtPrepare", err);
    Obj* st = obj(stmt);
    if (!st)
        return OCI_INVALID_HANDLE;
    // A new text on a reused statement takes effect at its next execution; its old binds and
    // defines are kept.
    st->sql.assign(reinterpret_cast<const char*>(text), len);
    if (g().recording)
        g().prepared.push_back(st->sql);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIStmtGetBindInfo(OCIStmt* stmt, OCIError* err, ub4 size, ub4 start, sb4* found,
                                     OraText* bvnp[], ub1 bvnl[], OraText*[], ub1[], ub1[], OCIBind**)
try {
    ENTER("OCIStmtGetBindInfo", err);
    Obj* st = obj(stmt);
    if (!st)
        return OCI_INVALID_HANDLE;
    auto a = g().answers.find(st->sql);
    // Scripted names take precedence when an answer with names_given exists for this text;
    // otherwise names are read from the text. They are recomputed on every call.
    st->names = a != g().answers.end() && a->second.names_given ? a->second.bind_names : names_in(st->sql);
    if (st->names.size() < start)
        return OCI_NO_DATA;
    // start is 1-based. With names A, B, C, start 1 and room for 2, total is 3, A and B are
    // returned, and found is -3, meaning more exist; start 4 gives no data.
    size_t total = st->names.size() - (start - 1);
    for (size_t i = 0; i < total && i < size; i++) {
        const std::string& n = st->names[start - 1 + i];
        bvnp[i] = reinterpret_cast<OraText*>(const_cast<char*>(n.c_str()));
        bvnl[i] = static_cast<ub1>(n.size());
    }
    *found = total > size ? -static_cast<sb4>(total) : static_cast<sb4>(total);
    return total ? OCI_SUCCESS : OCI_NO_DATA;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIBindByPos(OCIStmt* stmt, OCIBind** bind, OCIError* err, ub4 pos, void* value, sb4 size,
                               ub2 type, void* ind, ub2*, ub2*, ub4, ub4*, ub4)
try {
    ENTER("OCIBindByPos", err);
    Obj* st = obj(stmt);
    if (!st)
        return OCI_INVALID_HANDLE;
    // Rebinding a position replaces its earlier binding; the binding is recorded once per call.
    st->binds[static_cast<int>(pos)] = Bind{value, size, type, static_cast<short*>(ind)};
    if (g().recording)
        g().binds.push_back(BindCall{static_cast<int>(pos), type, size});
    *bind = reinterpret_cast<OCIBind*>(st);
    // The bind handle returned is the statement itself, not a separate object, so it is never
    // freed on its own.
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIStmtExecute(OCISvcCtx* svc, OCIStmt* stmt, OCIError* err, ub4 iters, ub4, const OCISnapshot*,
                                 OCISnapshot*, ub4 mode)
try {
    ENTER("OCIStmtExecute", err);
    Obj* s = obj(svc);
    Obj* st = obj(stmt);
    if (!s || !st)
        return OCI_INVALID_HANDLE;
    State& gs = g();
    auto a = gs.answers.find(st->sql);
    if (a == gs.answers.end())
        return error(E, 942, "ORA-00942: table or view does not exist\n");
    // An unknown text fails before anything is recorded; a known one is copied in full, including
    // its changes.
    st->ans = a->second;
    Execution ex{st->sql, iters, (mode & OCI_COMMIT_ON_SUCCESS) != 0, {}};
    for (auto& [pos, b] : st->binds) {
        // A null indicator of -1 alone marks the value as null; the value is then not read.
        Bound v{pos, b.type, b.size, *b.ind == -1, "", 0, b.addr, b.ind};
        if (b.type == SQLT_STR && !v.null) {
            const char* p = static_cast<const char*>(b.addr);
            // The value ends at the first nul within the bound size; for example, size 4 holding
            // "abcd" with no nul fails.
            const void* nul = std::memchr(p, 0, static_cast<size_t>(b.size));
            if (!nul)
                return error(E, 1480, "ORA-01480: trailing null missing from STR bind value\n");
            v.text.assign(p, static_cast<const char*>(nul));
        } else if (b.type == SQLT_INT && !v.null) {
            std::memcpy(&v.integer, b.addr, sizeof v.integer);
        }
        ex.values.push_back(v);
    }
    // Bind values are read before waiting, so the record shows what was bound when the statement
    // started.
    if (st->ans.wait_for_break) {
        gs.waiting = true;
        // The wait releases the mutex, so OCIBreak and the inspection calls can run meanwhile.
        gs.cv.wait(lock, [&] { return s->broken; });
        // Cleared so the next waiting execution blocks again instead of returning at once.
        s->broken = false;
        gs.waiting = false;
        if (gs.recording)
            gs.executions.push_back(ex);
        return error(E, 1013, "ORA-01013: user requested cancel of current operation\n");
    }
    // Runs under the mutex, so it must not call the client or the scripting calls. The record
    // keeps the values as it leaves them.
    if (st->ans.on_execute)
        st->ans.on_execute(ex.values);
    if (gs.recording)
        gs.executions.push_back(ex);
    // Failed executions are recorded too, but they open no cursor, count no commit and apply no
    // changes.
    if (st->ans.error)
        return error(E, st->ans.error, st->ans.message.c_str());
    bool query = !st->ans.columns.empty();
    // A zero iteration count is accepted only for queries.
    if (iters == 0 && !query)
        return error(E, 24333, "ORA-24333: zero iteration count\n");
    if (ex.commit)
        gs.commits++;
    st->executed = true;
    st->open = query;
    st->next_row = 0;
    st->rowcount = query ? 0 : st->ans.row_count;
    // Applied only on success and after this statement took its copy, so only later executions see
    // the new answers.
    for (const auto& [text, change] : st->ans.changes)
        gs.answers[text] = *change;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIStmtFetch(OCIStmt* stmt, OCIError* err, ub4 nrows, ub2, ub4)
try {
    ENTER("OCIStmtFetch", err);
    Obj* st = obj(stmt);
    if (!st)
        return OCI_INVALID_HANDLE;
    // A fetch of zero rows closes the cursor; further fetches then fail with fetch out of
    // sequence.
    if (nrows == 0) {
        st->open = false;
        return OCI_SUCCESS;
    }
    if (!st->open)
        return error(E, 1002, "ORA-01002: fetch out of sequence\n");
    // Running past the last row leaves the cursor open and counts nothing.
    if (st->next_row >= st->ans.rows.size())
        return OCI_NO_DATA;
    sword rc = OCI_SUCCESS;
    // Truncation has already set rc to success-with-info, and a bad descriptor to an error; either
    // way the row counts as fetched.
    fill_row(st, E, &rc);
    st->rowcount++;
    return rc;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIParamGet(const void* h, ub4 htype, OCIError* err, void** param, ub4 pos)
try {
    ENTER("OCIParamGet", err);
    Obj* st = obj(h);
    if (!st || st->type != htype)
        return OCI_INVALID_HANDLE;
    // Descriptions exist only after an execution and describe the most recently executed answer;
    // pos is 1-based.
    if (!st->executed || pos < 1 || pos > st->ans.columns.size())
        return error(E, 24334, "ORA-24334: no descriptor for this position\n");
    Obj* p = make(OCI_DTYPE_PARAM, true);
    // Each call makes a new descriptor, which the caller must free; it is counted by
    // live_descriptors until then.
    p->col = st->ans.columns[pos - 1];
    *param = p;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIDefineByPos(OCIStmt* stmt, OCIDefine** def, OCIError* err, ub4 pos, void* value, sb4 size,
                                 ub2 type, void* ind, ub2*, ub2*, ub4)
try {
    ENTER("OCIDefineByPos", err);
    Obj* st = obj(stmt);
    if (!st)
        return OCI_INVALID_HANDLE;
    // Redefining a position replaces its buffer, and the define handle is the statement itself.
    st->defines[static_cast<int>(pos)] = Define{value, size, type, static_cast<short*>(ind)};
    *def = reinterpret_cast<OCIDefine*>(st);
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt, ub1 fmtlen,
                                const OraText*, ub4, ub4* size, OraText* buf)
try {
    ENTER("OCIDateToText", err);
    return put_text(E, format(unpack_date(date), std::string(reinterpret_cast<const char*>(fmt), fmtlen)), size, buf);
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCIDateTimeToText(void* h, OCIError* err, const OCIDateTime* dt, const OraText* fmt, ub1 fmtlen,
                                    ub1, const OraText*, size_t, ub4* size, OraText* buf)
try {
    ENTER("OCIDateTimeToText", err);
    Obj* d = obj(dt);
    if (!obj(h) || !d)
        return OCI_INVALID_HANDLE;
    return put_text(E, format(d->when, std::string(reinterpret_cast<const char*>(fmt), fmtlen)), size, buf);
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCILobGetLength(OCISvcCtx*, OCIError* err, OCILobLocator* loc, ub4* len)
try {
    ENTER("OCILobGetLength", err);
    // A claimed length, when set, is reported in place of the real one. Otherwise a CLOB reports
    // characters and a BLOB reports bytes, each cut to 32 bits.
    Obj* l = obj(loc);
    if (!l)
        return OCI_INVALID_HANDLE;
    *len = static_cast<ub4>(l->claimed_length ? l->claimed_length : l->clob ? chars_of(l->data) : l->data.size());
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

namespace {

// One piece of a read in polling mode: the first call starts it, later ones
// continue until the amount is delivered.
sword lob_piece(Obj* E, Obj* l, bool first, uint64_t bytes, void* buf, uint64_t bufl, uint64_t* got)
{
    // Recorded even when bufl is 0 and the read is refused.
    if (g().recording)
        g().lob_reads.push_back(bufl);
    if (bufl == 0)
        return error(E, 24801, "ORA-24801: illegal parameter value in OCI lob function\n");
    // A read that is neither first nor continuing starts over from the beginning with the new
    // amount; the amount of a read in progress is kept.
    if (first || !l->reading) {
        l->pos = 0;
        l->left = bytes;
    }
    // With 10 bytes owed and a 4-byte buffer, successive calls deliver 4, 4 and 2 bytes, returning
    // OCI_NEED_DATA, OCI_NEED_DATA and then OCI_SUCCESS.
    uint64_t n = l->left < bufl ? l->left : bufl;
    std::memcpy(buf, l->data.data() + l->pos, static_cast<size_t>(n));
    l->pos += n;
    l->left -= n;
    *got = n;
    l->reading = l->left > 0;
    return l->reading ? OCI_NEED_DATA : OCI_SUCCESS;
}

}  // namespace

STANDIN_API sword OCILobRead(OCISvcCtx*, OCIError* err, OCILobLocator* loc, ub4* amt, ub4 offset, void* buf,
                             ub4 bufl, void*, OCICallbackLobRead, ub2, ub1)
try {
    ENTER("OCILobRead", err);
    Obj* l = obj(loc);
    if (!l || offset != 1)
        return OCI_INVALID_HANDLE;
    uint64_t got = 0;
    // The amount is taken as bytes even for a CLOB and is capped at the content's size.
    uint64_t want = *amt < l->data.size() ? *amt : l->data.size();
    // Not a first piece, so an unfinished read continues regardless of *amt, and a new read starts
    // only once the last one is done.
    sword rc = lob_piece(E, l, false, want, buf, bufl, &got);
    *amt = static_cast<ub4>(got);
    return rc;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCILobRead2(OCISvcCtx*, OCIError* err, OCILobLocator* loc, oraub8* byte_amt, oraub8* char_amt,
                              oraub8 offset, void* buf, oraub8 bufl, ub1 piece, void*, OCICallbackLobRead2, ub2, ub1)
try {
    ENTER("OCILobRead2", err);
    Obj* l = obj(loc);
    if (!l || offset != 1)
        return OCI_INVALID_HANDLE;
    // A continuation is valid only while a read is unfinished.
    if (piece == OCI_NEXT_PIECE && !l->reading)
        return error(E, 24804, "ORA-24804: illegal parameter value in lob read function\n");
    // The bytes of the first char_amt characters.
    uint64_t bytes = 0, chars = 0;
    // Walks the bytes, counting each non-continuation byte as a new character, and stops at the
    // byte that would start character char_amt + 1. For "aé b" and char_amt 2 this gives 3 bytes;
    // char_amt 0 gives 0 bytes, which lob_piece delivers at once with success.
    while (bytes < l->data.size()) {
        if ((static_cast<unsigned char>(l->data[bytes]) & 0xC0) != 0x80 && chars++ == *char_amt)
            break;
        bytes++;
    }
    uint64_t got = 0;
    sword rc = lob_piece(E, l, piece == OCI_FIRST_PIECE, bytes, buf, bufl, &got);
    *byte_amt = got;
    return rc;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCILobIsTemporary(OCIEnv*, OCIError* err, OCILobLocator* loc, boolean* is)
try {
    ENTER("OCILobIsTemporary", err);
    Obj* l = obj(loc);
    if (!l)
        return OCI_INVALID_HANDLE;
    *is = l->temporary;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}

STANDIN_API sword OCILobFreeTemporary(OCISvcCtx*, OCIError* err, OCILobLocator* loc)
try {
    ENTER("OCILobFreeTemporary", err);
    Obj* l = obj(loc);
    // Only a locator still marked temporary can be freed.
    if (!l || !l->temporary)
        return OCI_INVALID_HANDLE;
    // Clearing the mark makes a second free fail, so freed_temporaries counts each temporary LOB
    // once.
    l->temporary = false;
    g().freed_temporaries++;
    return OCI_SUCCESS;
} catch (const std::bad_alloc&) {
    return no_memory(err);
}
