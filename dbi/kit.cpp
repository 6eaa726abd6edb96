// Driver kit: parameter scanner, statement kinds, named-parameter table, error
// texts, counters and the common steps of making, running and destroying
// statements. Compiled into every plug-in.
#include "dbi/kit.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/util.h"

namespace xpkit {

xp_bool _g_logging = xp_true;

namespace {

bool is_alpha(char c) { return XP_CHAR_IS(c, XP_CHAR_UPPER | XP_CHAR_LOWER); }
bool is_alnum(char c) { return XP_CHAR_IS(c, XP_CHAR_UPPER | XP_CHAR_LOWER | XP_CHAR_DIGIT); }
bool is_space(char c) { return XP_CHAR_IS(c, XP_CHAR_SPACE); }

bool is_name_char(char c, const ScanRules& r) { return is_alnum(c) || c == '$' || (r.underscore && c == '_'); }

// Both skips return the index of the byte that closes what was opened (the
// closing quote or newline, the '/' of "*/"), or len when the text ends
// first; scanning resumes behind it.
int skip_quoted(const char* s, int i, int len, char quote, bool backslash = false)
{
    while (i < len && s[i] != quote) {
        if (backslash && s[i] == '\\')
            i++;
        i++;
    }
    return i < len ? i : len;
}

// "-- " opens a comment in the server's grammar only when a blank or a
// control character (or the end of the text) follows the two dashes.
bool server_dash_comment(const char* s, int i, int len)
{
    if (!(s[i] == '-' && i + 1 < len && s[i + 1] == '-'))
        return false;
    return i + 2 >= len || static_cast<unsigned char>(s[i + 2]) <= ' ';
}

int skip_block_comment(const char* s, int i, int len)
{
    for (; i + 1 < len; i++)
        if (s[i] == '*' && s[i + 1] == '/')
            return i + 1;
    return len;
}

// The marker that begins with the ':' at i.
Marker read_marker(const char* s, int i, int len, const ScanRules& r)
{
    Marker m{i, i + 1, i + 1, 0, 0, true};
    int j = i + 1;
    while (j < len && is_name_char(s[j], r))
        j++;
    m.end = j;
    if (j - (i + 1) >= 2 && (s[i + 1] == 'N' || s[i + 1] == 'S') && s[i + 2] == '$') {
        m.type = s[i + 1];
        m.name = i + 3;
    }
    m.namelen = j - m.name;
    return m;
}

// The length of a "/*!" or "/*M!" at i, 0 for none.
int bang_opener(const char* s, int i, int len)
{
    if (i + 2 >= len || s[i] != '/' || s[i + 1] != '*')
        return 0;
    if (s[i + 2] == '!')
        return 3;
    return i + 3 < len && s[i + 2] == 'M' && s[i + 3] == '!' ? 4 : 0;
}

// Calls on_code(i) for every byte i outside quoted text and comments as the
// rules read them, in text order; on_code gives the index of the last byte
// it took (i itself, or the end of a marker), and the walk goes on behind it.
template <class F>
void for_each_code_byte(const char* s, int len, const ScanRules& r, F&& on_code)
{
    for (int i = 0; i < len; i++) {
        char c = s[i];
        if (c == '\'' || c == '"') {
            i = skip_quoted(s, i + 1, len, c, r.backslash);
        } else if ((r.server_lex || r.bracket_names) && c == '`') {
            i = skip_quoted(s, i + 1, len, c);
        } else if (r.bracket_names && c == '[') {
            i = skip_quoted(s, i + 1, len, ']');
        } else if (r.server_lex && (c == '#' || server_dash_comment(s, i, len))) {
            i = skip_quoted(s, i + 1, len, '\n');
        } else if (r.bang_code && bang_opener(s, i, len) > 0) {
            i += bang_opener(s, i, len) - 1;
        } else if (c == '/' && i + 1 < len && s[i + 1] == '*') {
            i = skip_block_comment(s, i + 2, len);
        } else if (r.dash_comments && c == '-' && i + 1 < len && s[i + 1] == '-') {
            i = skip_quoted(s, i + 2, len, '\n');
        } else {
            i = on_code(i);
        }
    }
}

// Every marker the rules recognise, parameter or not, in text order.
template <class F>
void for_each_marker(const char* s, int len, const ScanRules& r, F&& on_marker)
{
    for_each_code_byte(s, len, r, [&](int i) {
        if (s[i] != ':')
            return i;
        Marker m = read_marker(s, i, len, r);
        if (m.end == i + 1) {
            if (r.bare == BareColon::Text)
                return i;
            m.param = r.bare == BareColon::EmptyName;
        }
        on_marker(m);
        return m.end - 1;
    });
}

// A name character of the engines' own markers: SQLite's (and standard
// SQL's) identifiers, '$' included.
bool is_engine_name_char(char c) { return is_alnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

int lead_end(const char* s, int len, Lead lead)
{
    int i = 0;
    switch (lead) {
    case Lead::NonAlnum:
        while (i < len && !is_alnum(s[i]))
            i++;
        break;
    case Lead::NonLetter:
        while (i < len && !is_alpha(s[i]))
            i++;
        break;
    case Lead::WhiteSpace:
        while (i < len && is_space(s[i]))
            i++;
        break;
    }
    return i;
}

bool prefix_ci(const char* s, int len, const char* word)
{
    size_t n = std::strlen(word);
    return static_cast<size_t>(len) >= n && strncasecmp(s, word, n) == 0;
}

int compare_names(const void* a, const void* b)
{
    return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

const char kOutOfMemory[] = "Out of memory for the error text.";

// The error buffer, allocated at the first error. When that allocation fails
// the texts point at a constant instead, which free_errbuf leaves alone.
char* errbuf(Conn* db, int limit)
{
    const char* cur = db->last_errmsg_for_log;
    if (cur != nullptr && cur != kOutOfMemory)
        return const_cast<char*>(cur);
    return static_cast<char*>(std::calloc(static_cast<size_t>(limit) + 1, 1));
}

// Bytes snprintf wrote into a window of room bytes, clamped to what fit.
int written(int n, int room) { return n < 0 ? 0 : (n < room ? n : room - 1); }

template <class Obj>
void release_custom_of(Obj* o)
{
    if (o->data && o->unbind)
        o->unbind(o->data);
    o->data = nullptr;
    o->unbind = nullptr;
}

}  // namespace

// ---- Parameter markers ----------------------------------------------------------

int scan_params(const char* sql, int len, const ScanRules& rules, MarkerFn fn, void* ctx)
{
    int count = 0;
    for_each_marker(sql, len, rules, [&](const Marker& m) {
        if (m.param)
            count++;
        if (fn)
            fn(ctx, m);
    });
    return count;
}

char* rewrite_placeholders(const char* sql, int len, const ScanRules& rules,
                           bool skip_leading_space, int* outlen)
{
    // Every marker is at least one byte and becomes one, so the text never
    // grows.
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (!out)
        return nullptr;
    int from = skip_leading_space ? lead_end(sql, len, Lead::WhiteSpace) : 0;
    int n = 0;
    for_each_marker(sql, len, rules, [&](const Marker& m) {
        if (m.start < from)
            return;
        std::memcpy(out + n, sql + from, static_cast<size_t>(m.start - from));
        n += m.start - from;
        out[n++] = '?';
        from = m.end;
    });
    std::memcpy(out + n, sql + from, static_cast<size_t>(len - from));
    n += len - from;
    out[n] = '\0';
    if (outlen)
        *outlen = n;
    return out;
}

int scan_engine_markers(const char* sql, int len, const ScanRules& rules, bool named, MarkerFn fn, void* ctx)
{
    int count = 0;
    for_each_code_byte(sql, len, rules, [&](int i) {
        const char c = sql[i];
        int j = i + 1;
        if (c == '?') {
            while (j < len && XP_CHAR_IS(sql[j], XP_CHAR_DIGIT))
                j++;
        } else if (named && (c == ':' || c == '@' || c == '#' || c == '$')) {
            // '$' inside a word is part of the name ("a$b"); a marker begins
            // a word.
            if (c == '$' && i > 0 && is_engine_name_char(sql[i - 1]))
                return i;
            while (j < len && is_engine_name_char(sql[j]))
                j++;
            if (j == i + 1)
                return i;
        } else {
            return i;
        }
        count++;
        if (fn)
            fn(ctx, Marker{i, j, i + 1, j - (i + 1), 0, true});
        return j - 1;
    });
    return count;
}

bool holds_statement(const char* sql, int len, const ScanRules& rules)
{
    for (int i = 0; i < len; i++) {
        const char c = sql[i];
        if (c == '/' && i + 1 < len && sql[i + 1] == '*')
            i = skip_block_comment(sql, i + 2, len);
        else if (rules.dash_comments && c == '-' && i + 1 < len && sql[i + 1] == '-')
            i = skip_quoted(sql, i + 2, len, '\n');
        else if (rules.server_lex && (c == '#' || server_dash_comment(sql, i, len)))
            i = skip_quoted(sql, i + 1, len, '\n');
        else if (!is_space(c) && c != ';')
            return true;
    }
    return false;
}

// ---- Statement kind -----------------------------------------------------------------

bool leads_with(const char* sql, int len, Lead lead, const char* word)
{
    int i = lead_end(sql, len, lead);
    return prefix_ci(sql + i, len - i, word);
}

xp_dbistmt_type_t stmt_kind(const char* sql, int len, const KindRules& rules)
{
    int i = lead_end(sql, len, rules.lead);
    const char* s = sql + i;
    int n = len - i;
    if (prefix_ci(s, n, "SELECT") || (rules.show && prefix_ci(s, n, "SHOW")))
        return XP_DBISTMT_TYPE_SELECT;
    if (prefix_ci(s, n, "INSERT"))
        return XP_DBISTMT_TYPE_INSERT;
    if (prefix_ci(s, n, "UPDATE"))
        return XP_DBISTMT_TYPE_UPDATE;
    if (prefix_ci(s, n, "DELETE"))
        return XP_DBISTMT_TYPE_DELETE;
    if (rules.call && prefix_ci(s, n, "CALL"))
        return XP_DBISTMT_TYPE_CALL;
    return XP_DBISTMT_TYPE_UNKNOWN;
}

namespace {

bool is_ident_char(char c) { return is_engine_name_char(c); }

int skip_space(const char* s, int i, int len)
{
    while (i < len && is_space(s[i]))
        i++;
    return i;
}

// One part of a name at i, plain or in backquotes (a doubled backquote is
// one), copied into out; the index behind it, or -1 when there is none or it
// does not fit.
int read_ident(const char* s, int i, int len, char* out)
{
    int n = 0;
    if (i < len && s[i] == '`') {
        for (i++; i < len; i++) {
            if (s[i] == '`') {
                if (i + 1 < len && s[i + 1] == '`')
                    i++;
                else
                    break;
            }
            if (n == kMaxIdent)
                return -1;
            out[n++] = s[i];
        }
        if (i >= len || n == 0)
            return -1;
        out[n] = '\0';
        return i + 1;
    }
    for (; i < len && is_ident_char(s[i]); i++) {
        if (n == kMaxIdent)
            return -1;
        out[n++] = s[i];
    }
    out[n] = '\0';
    return n > 0 ? i : -1;
}

}  // namespace

bool read_call(const char* sql, int len, const ScanRules& rules, CallTarget* target, CallArgFn fn, void* ctx)
{
    int i = skip_space(sql, 0, len);
    if (i < len && sql[i] == '{')
        i = skip_space(sql, i + 1, len);
    if (!prefix_ci(sql + i, len - i, "CALL") || (i + 4 < len && is_ident_char(sql[i + 4])))
        return false;
    i = skip_space(sql, i + 4, len);
    target->schema[0] = '\0';
    char first[kMaxIdent + 1];
    i = read_ident(sql, i, len, first);
    if (i < 0)
        return false;
    i = skip_space(sql, i, len);
    if (i < len && sql[i] == '.') {
        std::memcpy(target->schema, first, sizeof first);
        i = read_ident(sql, skip_space(sql, i + 1, len), len, target->name);
        if (i < 0)
            return false;
        i = skip_space(sql, i, len);
    } else {
        std::memcpy(target->name, first, sizeof first);
    }
    if (i >= len || sql[i] != '(')
        return true;  // no arguments
    // The arguments, split at the commas outside parentheses, quoted text
    // and comments. An argument is a lone '?' when that is its only code:
    // a quoted text skipped inside it counts as more.
    const int from = i + 1;
    int depth = 0, arg = 0, qmarks = 0;
    int code = 0, qmark = -1, last = -1;
    bool other = false, done = false;
    auto emit = [&]() {
        if (fn)
            fn(ctx, arg, code == 1 && qmark >= 0 && !other ? qmark : -1);
        arg++;
        code = 0;
        qmark = -1;
        other = false;
    };
    for_each_code_byte(sql + from, len - from, rules, [&](int k) {
        if (done)
            return k;
        const char* s = sql + from;
        if (last + 1 < k && (s[last + 1] == '\'' || s[last + 1] == '"' || s[last + 1] == '`'))
            other = true;
        last = k;
        const char c = s[k];
        if (depth == 0 && (c == ',' || c == ')')) {
            // "()" has no argument at all.
            if (!(c == ')' && arg == 0 && code == 0 && !other))
                emit();
            done = c == ')';
            return k;
        }
        if (c == '(')
            depth++;
        else if (c == ')')
            depth--;
        if (is_space(c))
            return k;
        code++;
        if (c == '?')
            qmark = qmarks++;
        return k;
    });
    return true;
}

// ---- Named-parameter table --------------------------------------------------------------

unsigned int __rotate_case_hashf(const void* key, unsigned int size)
{
    const unsigned char* p = static_cast<const unsigned char*>(key);
    uint32_t h = xp_hash_randseed[static_cast<unsigned char>(XP_CHAR_LOWERCASE(*p))];
    for (; *p; p++)
        h = __xp_rotate_hash_step(h, static_cast<unsigned char>(XP_CHAR_LOWERCASE(*p)));
    return size != 0 ? h % size : h;
}

xp_hashtable_t* try_create_named_table()
{
    return __xp_try_create_hashtable(XP_HASH_SIZE_30, __rotate_case_hashf, compare_names, nullptr,
                                     nullptr, nullptr, nullptr);
}

bool try_named_add(xp_hashtable_t* table, const char* name, void* rec) { return __xpht_try_add(table, name, rec); }

void for_each_named(Conn* db, const ErrorStyle& style, const Stmt* st, xp_hashtable_t* table,
                    const char* name, RecordFn fn, void* ctx)
{
    if (table == nullptr) {
        XPKIT_REPORT(db, style, st, "%s", kNoNamedBind);
        return;
    }
    xp_hashkeyenum_t e;
    void* rec;
    if (!xpht_get_first(table, name, &e, &rec))
        return;
    do
        fn(ctx, rec);
    while (xpht_get_next(table, &e, &rec));
}

// ---- Error texts ------------------------------------------------------------------------

void vreport(Conn* db, const ErrorStyle& style, const char* file, int line, const Stmt* st,
             const char* fmt, va_list ap)
{
    db->last_errcode = 0;
    char* buf = errbuf(db, style.limit);
    if (!buf) {
        db->last_errmsg = db->last_errmsg_for_log = kOutOfMemory;
        return;
    }
    int room = style.limit + 1;
    int n = written(std::snprintf(buf, static_cast<size_t>(room), "%s (%s:%d) ", style.tag, file, line), room);
    int text = n;
    if (style.stmt_name && st)
        n += written(std::snprintf(buf + n, static_cast<size_t>(room - n), "<%s> ", st->name ? st->name : ""),
                     room - n);
    std::vsnprintf(buf + n, static_cast<size_t>(room - n), fmt, ap);
    buf[style.limit] = '\0';
    db->last_errmsg = buf + n;
    db->last_errmsg_for_log = buf;
    if (_g_logging)
        xp_logfn(xp_logparam, style.tag, file, line, "%s", buf + text);
}

void report(Conn* db, const ErrorStyle& style, const char* file, int line, const Stmt* st,
            const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(db, style, file, line, st, fmt, ap);
    va_end(ap);
}

void free_errbuf(Conn* db)
{
    if (db->last_errmsg_for_log != kOutOfMemory)
        std::free(const_cast<char*>(db->last_errmsg_for_log));
    db->last_errmsg = db->last_errmsg_for_log = nullptr;
}

// ---- Objects ---------------------------------------------------------------------------

bool try_init_conn(Conn* db, const xp_dbi_methods_t* vtbl, xp_ptrbag_freefn_t stmt_destroy)
{
    if (!__xp_try_init_ptrbag(&db->stmts, 10, nullptr, stmt_destroy))
        return false;
    db->_vtbl_ = vtbl;
    db->last_errcode = 0;
    db->last_errmsg = nullptr;
    db->nr_faults = 0;
    db->nr_execs = 0;
    db->reserved = nullptr;
    db->data = nullptr;
    db->unbind = nullptr;
    db->last_errmsg_for_log = nullptr;
    return true;
}

bool try_attach_stmt(Conn* db, Stmt* st, const xp_dbistmt_methods_t* vtbl, const char* name,
                     const char* pattern)
{
    const int idx = __xppb_try_add(&db->stmts, st);
    if (idx < 0)
        return false;
    char* copy;
    if (name && *name) {
        copy = strdup(name);
    } else {
        constexpr int kNameBuf = 31;
        copy = static_cast<char*>(std::malloc(kNameBuf));
        if (copy) {
            std::snprintf(copy, kNameBuf - 1, pattern, idx);
            copy[kNameBuf - 1] = '\0';
        }
    }
    if (!copy) {
        // The slot goes back to the head of the free chain, where the next
        // statement takes it as if this one had never come.
        xppb_forget(&db->stmts, idx);
        return false;
    }
    st->_vtbl_ = vtbl;
    st->idx = idx;
    st->name = copy;
    st->bind_erridx = -1;
    st->is_select = xp_false;
    st->reserved = nullptr;
    st->data = nullptr;
    st->unbind = nullptr;
    return true;
}

void release_custom(Conn* db) { release_custom_of(db); }
void release_custom(Stmt* st) { release_custom_of(st); }

void detach_stmt(Conn* db, Stmt* st)
{
    xppb_forget(&db->stmts, st->idx);
    release_custom(st);
    std::free(const_cast<char*>(st->name));
    st->name = nullptr;
}

void close_stmts(Conn* db) { xp_close_ptrbag(&db->stmts); }

// ---- Parameters and execution --------------------------------------------------------------

bool check_param_index(Conn* db, const ErrorStyle& style, const Stmt* st, int idx, int cnt)
{
    if (idx >= 0 && idx < cnt)
        return true;
    XPKIT_REPORT(db, style, st, kBadParamIndex, idx, cnt);
    return false;
}

bool check_param_length(Conn* db, const ErrorStyle& style, Stmt* st, Refusal* r, int idx, const void* ptr,
                        int len)
{
    if (ptr == nullptr || len >= 0)
        return true;
    XPKIT_REPORT(db, style, st, kBadParamLength, len);
    bind_failed(db, st, r, idx);
    return false;
}

void bind_failed(Conn* db, Stmt* st, Refusal* r, int idx)
{
    clear_bind_failure(st, r);
    st->bind_erridx = idx;
    const char* whole = db->last_errmsg_for_log;
    if (whole == nullptr || whole == kOutOfMemory) {
        r->lost = true;
        return;
    }
    r->text = strdup(whole);
    r->lost = r->text == nullptr;
    r->msg = db->last_errmsg ? static_cast<int>(db->last_errmsg - whole) : 0;
    r->code = db->last_errcode;
}

void clear_bind_failure(Stmt* st, Refusal* r)
{
    st->bind_erridx = -1;
    std::free(r->text);
    *r = Refusal{};
}

namespace {

// Puts the kept refusal back as the connection's error, as it was reported
// (it was logged then). Memory that ran out, then or now, is reported as such.
void restore_refusal(Conn* db, const ErrorStyle& style, const Stmt* st, const Refusal& r)
{
    if (r.text == nullptr) {
        if (r.lost)
            XPKIT_REPORT(db, style, st, "%s", kNoMemory);
        return;
    }
    char* buf = errbuf(db, style.limit);
    if (!buf) {
        db->last_errmsg = db->last_errmsg_for_log = kOutOfMemory;
        return;
    }
    std::snprintf(buf, static_cast<size_t>(style.limit) + 1, "%s", r.text);
    int msg = r.msg < style.limit ? r.msg : style.limit;
    db->last_errcode = r.code;
    db->last_errmsg = buf + msg;
    db->last_errmsg_for_log = buf;
}

}  // namespace

bool take_refusal(Conn* db, const ErrorStyle& style, Stmt* st, Refusal* r)
{
    if (!setter_blocked(st))
        return false;
    if (r) {
        restore_refusal(db, style, st, *r);
        clear_bind_failure(st, r);
    } else {
        st->bind_erridx = -1;
    }
    return true;
}

bool refuse_conn_attr(Conn* db, const ErrorStyle& style, int attr)
{
    XPKIT_REPORT(db, style, nullptr, kBadConnAttr, attr);
    return false;
}

bool refuse_stmt_attr(Conn* db, const ErrorStyle& style, const Stmt* st, int attr)
{
    XPKIT_REPORT(db, style, st, kBadStmtAttr, attr);
    return false;
}

bool begin_execute(Conn* db, const ErrorStyle& style, Stmt* st, const ExecSteps& steps)
{
    count_exec(db);
    Refusal* refusal = steps.refusal ? steps.refusal(st) : nullptr;
    if (steps.refuse_dead && is_dead(db)) {
        // The dead mark never goes away: reporting it over a pending refusal
        // would keep that refusal, and every setter blocked behind it, for
        // good. The refusal is this execution's failure; the next one meets
        // the dead connection.
        if (!take_refusal(db, style, st, refusal))
            XPKIT_REPORT(db, style, st, "%s", kDeadConn);
        return false;
    }
    if (steps.close_cursor)
        steps.close_cursor(st);
    if (take_refusal(db, style, st, refusal))
        return false;
    int unset = steps.first_unset ? steps.first_unset(st) : -1;
    if (unset >= 0) {
        XPKIT_REPORT(db, style, st, kParamNotSet, unset);
        return false;
    }
    return true;
}

}  // namespace xpkit
