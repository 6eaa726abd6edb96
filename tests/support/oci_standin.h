// A stand-in for the Oracle client library, for the OCI driver's tests: a
// shared library that exports the client calls the driver makes and answers
// them from a script. Statements are answered by their text; every binding,
// definition, execution and large-object read is recorded; any call can be
// made to fail with a result code and an error record; an execution can wait
// for a break from another thread. A call that runs out of memory fails as a
// client does, with "ORA-04030: out of process memory" on its error handle
// (or the bare error result where it takes none), and never throws. The plug-in links it in place of the real
// client, so the plug-in loaded by the library and the test share one script.
//
// Only the calls and results the driver relies on are modelled, and only as
// far as its tests need them: bind names, type codes, sizes, date texts and
// the piece protocol of large objects are the stand-in's own reading of the
// client's published interface, not checked against a real client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ocistandin {

// Client type codes of columns, as the client reports them.
enum Type : int {
    kNumber = 2,
    kVarchar = 1,
    kDate = 12,
    kRowid = 104,
    kClob = 112,
    kBlob = 113,
    kAnsiDate = 184,
    kTimestamp = 187,
    kTimestampTz = 188,
    kTimestampLtz = 232,
};

struct Column {
    std::string name;
    int type;
    int size;  // the stored size the client reports
};

struct When {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long nanos = 0;
    int tz_minutes = 0;  // offset from UTC, for the time-zone texts
};

struct Cell {
    bool null = true;
    std::string bytes;       // text, number text, ROWID, LOB content
    When when;               // dates and timestamps
    bool temporary = false;  // a temporary LOB the reader must free
    uint64_t claimed_length = 0;  // a LOB length to report instead of the content's
};
Cell null();
Cell text(std::string s);
Cell date(When w);
Cell lob(std::string content, bool temporary = false);

// One bound parameter as the client sees it at execution.
struct Bound {
    int pos;
    int type;  // 5 text, 3 integer
    int size;
    bool null;
    std::string text;
    int integer;
    // For OUT parameters: written into the driver's buffer.
    void set_text(const std::string& s);
    void set_int(int v);
    void set_null();
    void* addr;
    short* ind;
};

struct Answer {
    std::vector<Column> columns;               // a query when not empty
    std::vector<std::vector<Cell>> rows;
    unsigned row_count = 0;                    // rows affected by other statements
    bool names_given = false;
    std::vector<std::string> bind_names;       // as the client reports them
    std::function<void(std::vector<Bound>&)> on_execute;  // may write OUT values
    bool wait_for_break = false;               // blocks until OCIBreak
    int error = 0;                             // the execution fails with it
    std::string message;
    // A successful execution gives these texts these answers from then on,
    // as a change of the schema changes what later executions of a query
    // describe and return: the client describes a query at each execution.
    std::vector<std::pair<std::string, std::shared_ptr<Answer>>> changes;
};

// Forgets the script and the records and gives back their memory, and
// records again. Live handles are kept (and counted).
void reset();
// Off: keeps no record of calls, texts, bindings, executions and reads, for
// tests that read none and must not see memory grow with them.
void keep_records(bool on);
void answer(const std::string& sql, Answer a);
// The nth next call of the named client function (1 = the next) returns rc;
// with an error handle at hand it leaves the record (errnum, message).
void fail(const std::string& call, int rc, int errnum = 0, const std::string& message = "", int nth = 1);

struct BindCall {
    int pos, type, size;
};
struct Execution {
    std::string sql;
    unsigned iters;
    bool commit;
    std::vector<Bound> values;
};

std::vector<std::string> calls();        // every client call, in order
std::vector<BindCall> binds();           // every OCIBindByPos
std::vector<Execution> executions();
std::vector<std::string> prepared();     // texts as given to prepare
std::vector<uint64_t> lob_reads();       // the buffer length of every LOB read
std::string attached_to();
std::string user();
int live_handles();
int live_descriptors();
int freed_temporaries();
int commits();
int rollbacks();
bool waiting_for_break();

}  // namespace ocistandin
