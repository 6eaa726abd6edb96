// Driver kit: the behaviour every database driver shares, compiled into each
// plug-in from these same sources (never into libquorvane), so each plug-in
// carries its own copy, its own logging switch and, through the base
// archive, its own logging hook. Drivers differ only in the rules they pass.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "base/hash.h"
#include "dbi/dbi.h"

namespace xpkit {

// ---- Writable views of the heads -------------------------------------------

// A driver's objects begin with these; they are the public heads without the
// const on the fields applications may only read.
struct Conn {
    XP_DBI_HEAD_FIELDS();
};
struct Stmt {
    XP_DBISTMT_HEAD_FIELDS();
};

#define XPKIT_SAME_FIELD(A, B, f) \
    static_assert(offsetof(A, f) == offsetof(B, f), "head field " #f " must match")
XPKIT_SAME_FIELD(Conn, xp_dbi_t, last_errcode);
XPKIT_SAME_FIELD(Conn, xp_dbi_t, stmts);
XPKIT_SAME_FIELD(Conn, xp_dbi_t, nr_faults);
XPKIT_SAME_FIELD(Conn, xp_dbi_t, last_errmsg_for_log);
XPKIT_SAME_FIELD(Stmt, xp_dbistmt_t, name);
XPKIT_SAME_FIELD(Stmt, xp_dbistmt_t, bind_erridx);
XPKIT_SAME_FIELD(Stmt, xp_dbistmt_t, unbind);
static_assert(sizeof(Conn) == sizeof(xp_dbi_t) && sizeof(Stmt) == sizeof(xp_dbistmt_t),
              "the writable heads must have the public layout");
#undef XPKIT_SAME_FIELD

inline Conn* conn(xp_dbi_t* p) { return reinterpret_cast<Conn*>(p); }
inline Stmt* stmt(xp_dbistmt_t* p) { return reinterpret_cast<Stmt*>(p); }
inline xp_dbi_t* pub(Conn* p) { return reinterpret_cast<xp_dbi_t*>(p); }
inline xp_dbistmt_t* pub(Stmt* p) { return reinterpret_cast<xp_dbistmt_t*>(p); }

// The driver's logging switch, written by its exported xp<kind>_set_logging.
// On by default; a plain global, set before threads use the driver.
extern xp_bool _g_logging;

// ---- Texts every driver reports the same way --------------------------------

inline constexpr const char* kBadConnAttr = "Invalid attribute type for Connection: %d";
inline constexpr const char* kBadStmtAttr = "Invalid attribute type for Statement: %d";
inline constexpr const char* kBadParamIndex = "Invalid parameter index number: %d (paramcnt=%d)";
inline constexpr const char* kNoNamedBind = "Named binding not enabled for this connection";
inline constexpr const char* kParamNotSet = "Parameter (idx=%d) not set!";
inline constexpr const char* kNoCursor = "No open result-set cursor.";
inline constexpr const char* kDeadConn = "Dead connection or too many faults.";
// A second connect would open a second session and leak the first.
inline constexpr const char* kAlreadyConnected = "Already connected.";
// prepare_stmt's own parts could not be allocated.
inline constexpr const char* kNoMemory = "Out of memory.";
// A value's bytes given with a negative length.
inline constexpr const char* kBadParamLength = "Invalid parameter length: %d";

// ---- Parameter markers -------------------------------------------------------

// What a ':' followed by no name character means to a driver.
enum class BareColon {
    Text,        // plain text, no parameter
    Placeholder, // rewritten to '?' but not a parameter
    EmptyName,   // a parameter whose name is empty
};

struct ScanRules {
    // "--" comments run to the newline (or the end of the text), whatever
    // follows the two dashes, as standard SQL and SQLite read them. A marker
    // inside one is text, and so is a quote: "-- don't" opens no quoted text.
    bool dash_comments;
    bool underscore;    // '_' is a name character
    BareColon bare;
    // Lex as the MySQL server does: '#' and "-- " (two dashes and a blank or
    // control character) comments to the newline, and backquoted names.
    // Otherwise a colon the server reads as a comment or a name would be
    // taken for a marker.
    bool server_lex = false;
    // A backslash inside quotes escapes the next byte (the server's default,
    // off under its NO_BACKSLASH_ESCAPES mode): 'O\'Neil' is one text.
    bool backslash = false;
    // Names quoted as SQLite reads them: `name` and [name] are quoted text,
    // so a ':' or a quote inside them is part of the name.
    bool bracket_names = false;
    // "/*!" and "/*M!" open no comment: the server runs what they hold
    // (what the driver sends may not hide a marker there).
    bool bang_code = false;
};

// The rules of each driver, kept together so the drivers differ visibly
// and only here.
inline constexpr ScanRules kScanNull{true, false, BareColon::Text};
inline constexpr ScanRules kScanOci{true, false, BareColon::Text};
inline constexpr ScanRules kScanSqlite{true, true, BareColon::EmptyName, false, false, true};
// The MySQL rules lex as the server does; the driver clears backslash when
// the server reports NO_BACKSLASH_ESCAPES.
inline constexpr ScanRules kScanMysqlPrepared{false, true, BareColon::Text, true, true};
inline constexpr ScanRules kScanMysqlText{false, true, BareColon::EmptyName, true, true};
// The data sources behind ODBC take standard SQL's "--" comments, all but
// MySQL's and MariaDB's, which have rules of their own below.
inline constexpr ScanRules kScanOdbc{true, false, BareColon::Placeholder};
// A source that reports a MySQL or MariaDB server is read as that server
// lexes, as the MySQL driver reads it: otherwise a marker behind 'it\'s'
// would be taken for quoted text and reach the server as ":name", and one
// behind "--x" (a minus and a negation there) for a comment. Names and the
// bare colon stay the ODBC driver's. A server under NO_BACKSLASH_ESCAPES
// reads the quotes otherwise; the data source's count, or its syntax error,
// refuses the text at prepare.
inline constexpr ScanRules kScanOdbcMysql{false, false, BareColon::Placeholder, true, true};

// One marker: bytes [start, end) of the text, the name inside it (behind the
// ':' and a type marker), the type marker ('N', 'S' or 0), and whether it is
// a parameter (a Placeholder colon is not).
struct Marker {
    int start, end;
    int name, namelen;
    char type;
    bool param;
};

using MarkerFn = void (*)(void* ctx, const Marker& m);

// Scans len bytes for markers outside quoted text and comments and calls fn
// (when given) for each, in text order. Returns the number of parameters.
// A block comment closes at the first "*/" behind its "/*"; unterminated
// quotes and comments run to the end of the text.
int scan_params(const char* sql, int len, const ScanRules& rules, MarkerFn fn, void* ctx);

// The text with '?' in place of every marker the rules rewrite (every
// parameter, and bare colons under BareColon::Placeholder), in a new
// NUL-terminated heap block the caller frees; *outlen (when given) receives
// its length. skip_leading_space drops the white space before the first word.
char* rewrite_placeholders(const char* sql, int len, const ScanRules& rules,
                           bool skip_leading_space, int* outlen);

// Whether the len bytes hold anything besides white space, ';' and the
// comments the rules know: a text without a statement is one to refuse at
// prepare, not one to run as nothing or fail at execution with a puzzle.
// Quoted text counts as a statement, unterminated or not.
bool holds_statement(const char* sql, int len, const ScanRules& rules);

// How the engines behind ODBC data sources may read a text: SQLite's (quoted
// names in backquotes and brackets), and MySQL's and MariaDB's (backslash
// escapes, '#' and "-- " comments, backquoted names, the code inside
// "/*!" comments). A text the driver
// sends must hold the same parameter places under each reading that applies.
inline constexpr ScanRules kReadSqliteEngine{true, true, BareColon::Text, false, false, true};
inline constexpr ScanRules kReadMysqlEngine{false, true, BareColon::Text, true, true, false, true};

// The places in the len bytes where an engine reading the text by rules takes
// a parameter: a '?' with the digits behind it, and with named also a ':',
// '@', '#' or '$' followed by a name (letters, digits, '_', '$' and bytes
// beyond ASCII; a '$' only at the start of a word), as SQLite reads them. A
// '#' the rules read as a comment (MySQL's) opens no marker. Calls fn
// (when given) with each in text order (start, end, the name behind the
// first byte) and returns their number.
int scan_engine_markers(const char* sql, int len, const ScanRules& rules, bool named, MarkerFn fn, void* ctx);

// ---- Statement kind ----------------------------------------------------------

// What a driver passes over before the first word.
enum class Lead {
    NonAlnum,   // every character that is not an ASCII letter or digit
    NonLetter,  // every character up to the first ASCII letter
    WhiteSpace, // white space only
};

struct KindRules {
    Lead lead;
    bool call; // knows CALL
    bool show; // SHOW counts as SELECT
};

inline constexpr KindRules kKindSqlite{Lead::NonLetter, false, false};
inline constexpr KindRules kKindOci{Lead::NonLetter, true, false};
inline constexpr KindRules kKindMysql{Lead::NonLetter, true, true};
inline constexpr KindRules kKindOdbc{Lead::WhiteSpace, true, false};

// The first word of the len bytes, compared case-insensitively as a prefix
// (SELECTED counts as SELECT). Never fails: unknown gives
// XP_DBISTMT_TYPE_UNKNOWN.
xp_dbistmt_type_t stmt_kind(const char* sql, int len, const KindRules& rules);

// Whether the text, after what lead passes over, begins with word (ASCII case
// ignored) within the len bytes.
bool leads_with(const char* sql, int len, Lead lead, const char* word);

// The procedure a CALL names, unquoted; a name longer than kMaxIdent bytes
// is none any server takes.
inline constexpr int kMaxIdent = 256;
struct CallTarget {
    char schema[kMaxIdent + 1];  // empty when the name is not qualified
    char name[kMaxIdent + 1];
};

// Called for each argument of a CALL, in order: qmark is the ordinal among
// the text's '?' of the one '?' that is the whole argument (comments and
// white space aside), or -1 when the argument is anything else.
using CallArgFn = void (*)(void* ctx, int arg, int qmark);

// Reads the len bytes as a procedure call, the way the rules lex them:
// white space, an optional "{" (the ODBC escape), CALL, a name of one or two
// parts (plain or `quoted`) and, when given, the arguments in parentheses.
// Fills *target and calls fn for each argument. False when the text is no
// such call or its name cannot be read.
bool read_call(const char* sql, int len, const ScanRules& rules, CallTarget* target, CallArgFn fn, void* ctx);

// ---- Named-parameter table -----------------------------------------------------

// The case-insensitive rotate hash of a NUL-terminated name: h mod size, or h
// itself when size is 0.
unsigned int __rotate_case_hashf(const void* key, unsigned int size);

// An empty table of 31 buckets keyed by names without regard to ASCII case;
// it neither copies nor frees keys or records (the records own their names).
// Null when memory runs out.
xp_hashtable_t* try_create_named_table();

// Adds a parameter record under its name; equal names accumulate. False,
// adding nothing, when memory runs out.
bool try_named_add(xp_hashtable_t* table, const char* name, void* rec);

// ---- Error texts ------------------------------------------------------------------

struct ErrorStyle {
    const char* tag;  // "|EDBI|", "|EOCI|", ...
    int limit;        // characters kept; the buffer has one byte more
    bool stmt_name;   // "<name> " behind the prefix for statement errors
};

// Writes "<tag> (<file>:<line>) [<stmt name> ]<message>" into the
// connection's error buffer (allocated at the first error, cut at
// style.limit), sets last_errcode to 0, points last_errmsg at the message
// and last_errmsg_for_log at the buffer, and logs the text behind the
// tag/file/line prefix through the driver's own hook while _g_logging is on.
// st may be null for connection errors.
void report(Conn* db, const ErrorStyle& style, const char* file, int line, const Stmt* st,
            const char* fmt, ...) XP_PRINTF_LIKE(6, 7);
void vreport(Conn* db, const ErrorStyle& style, const char* file, int line, const Stmt* st,
             const char* fmt, va_list ap) XP_PRINTF_LIKE(6, 0);

#define XPKIT_REPORT(db, style, st, ...) ::xpkit::report((db), (style), __FILE__, __LINE__, (st), __VA_ARGS__)

// ---- Counters ------------------------------------------------------------------------

inline constexpr uint32_t kDeadMark = 0xFFFFFFFFu;

inline void count_exec(Conn* db) { db->nr_execs++; }
// Counting stops at the dead mark: a dead connection stays dead.
inline void count_fault(Conn* db)
{
    if (db->nr_faults != kDeadMark)
        db->nr_faults++;
}
inline void mark_dead(Conn* db) { db->nr_faults = kDeadMark; }
inline bool is_dead(const Conn* db) { return db->nr_faults == kDeadMark; }

// ---- Objects -------------------------------------------------------------------------
//
// Destroying, in the order every driver keeps:
//   statement:  cancel an open cursor where the database needs it, free the
//               database handle and parameter/column memory, detach_stmt,
//               free the object.
//   connection: close_stmts (which destroys the open statements), log out
//               and free the database handles, release_custom, free_errbuf
//               and the driver's own texts, free the object. The SQLite
//               and MySQL drivers call release_custom first instead.

// The unconnected initial state: counters and texts zero, no custom data,
// a statement bag of 10 slots whose free function is the driver's statement
// destroy. False, with nothing allocated, when memory runs out (the
// creators then return null).
bool try_init_conn(Conn* db, const xp_dbi_methods_t* vtbl, xp_ptrbag_freefn_t stmt_destroy);

// Joins the statement to the connection's bag (idx is its slot) and names it:
// a copy of name when that is non-empty, else pattern (one %d, the slot)
// formatted into a 31-byte buffer. bind_erridx -1, no custom data. False
// when memory runs out, with the statement neither in the bag nor named, so
// the driver frees its own parts as for any other failed prepare.
bool try_attach_stmt(Conn* db, Stmt* st, const xp_dbistmt_methods_t* vtbl, const char* name,
                     const char* pattern);

// Calls unbind(data) when both are set, and clears them.
void release_custom(Conn* db);
void release_custom(Stmt* st);

// Leaves the bag without being freed by it, releases the custom data and
// frees the name: everything of the head; the driver frees the rest.
void detach_stmt(Conn* db, Stmt* st);

// Destroys every statement still open (through the bag's free function) and
// frees the bag's slots.
void close_stmts(Conn* db);

// Frees the error buffer, if any; the texts become null.
void free_errbuf(Conn* db);

// ---- Parameters and execution -----------------------------------------------------------

// True when 0 <= idx < cnt; otherwise reports the bad index and gives false.
bool check_param_index(Conn* db, const ErrorStyle& style, const Stmt* st, int idx, int cnt);

// Refusals of attributes a driver does not handle; both give false.
bool refuse_conn_attr(Conn* db, const ErrorStyle& style, int attr);
bool refuse_stmt_attr(Conn* db, const ErrorStyle& style, const Stmt* st, int attr);

// A refused setting, kept with its statement until the execution it fails:
// that execution reports the refusal's own text, whatever errors the
// connection met in between (another statement's, a bad index, a fetch
// without a cursor). Each driver's statement holds one, zeroed at prepare.
struct Refusal {
    char* text;  // the whole error text, prefix included; null when none
    int msg;     // where the message begins in text
    int code;    // last_errcode of the refusal
    bool lost;   // the text could not be kept: memory ran out
};

// A value's bytes come with their length: a negative one is refused, never
// taken for a text's own length (the bytes may hold NULs, or none at all) nor
// for nothing. The refusal is reported and recorded as parameter idx's
// binding failure, so the next execution fails instead of running with what
// the parameter held before. True when the length may be used; a null ptr
// (SQL NULL) needs none.
bool check_param_length(Conn* db, const ErrorStyle& style, Stmt* st, Refusal* r, int idx, const void* ptr,
                        int len);

// A setter does nothing while an earlier binding failure is pending.
inline bool setter_blocked(const Stmt* st) { return st->bind_erridx >= 0; }
// Records parameter idx's binding failure, whose text the driver has just
// reported on the connection: a copy of that text is kept for the execution
// it fails.
void bind_failed(Conn* db, Stmt* st, Refusal* r, int idx);
// Drops a pending binding failure and its text (clear_params, destroy).
void clear_bind_failure(Stmt* st, Refusal* r);
// At an execution: when a binding failure is pending, reports its kept text
// again as the execution's error, drops it and gives true (the execution
// fails); otherwise false. r may be null (the text then stays as it is).
bool take_refusal(Conn* db, const ErrorStyle& style, Stmt* st, Refusal* r);

using RecordFn = void (*)(void* ctx, void* rec);

// Calls fn for every record named name (ASCII case ignored); an unknown name
// does nothing. Without a table (named binding was off at prepare) the
// operation is refused with its text.
void for_each_named(Conn* db, const ErrorStyle& style, const Stmt* st, xp_hashtable_t* table,
                    const char* name, RecordFn fn, void* ctx);

// The steps before a driver runs a statement, as the driver's options say.
struct ExecSteps {
    bool refuse_dead;                 // refuse a connection with the dead mark
    void (*close_cursor)(Stmt* st);   // closes an open cursor first; null leaves it
    int (*first_unset)(Stmt* st);     // index of the first parameter without value, or -1
    Refusal* (*refusal)(Stmt* st);    // the statement's kept refusal
};

// Counts the execution, then refuses a dead connection, closes an open
// cursor, consumes a pending binding failure (reporting its kept text again)
// and checks that every parameter has a value, reporting each refusal. On a
// dead connection a pending binding failure is consumed and reported instead
// of the dead connection. True when the driver may run the statement.
bool begin_execute(Conn* db, const ErrorStyle& style, Stmt* st, const ExecSteps& steps);

}  // namespace xpkit
