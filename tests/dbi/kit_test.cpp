// The driver kit, compiled into this test as into every plug-in: the
// parameter scanner under each driver's rules, statement kinds, the
// case-insensitive named-parameter table, error texts, counters and the
// steps before an execution.
#include "dbi/kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace xpkit;

std::vector<std::string> scan(const char* sql, const ScanRules& rules, int len = -1, int* count = nullptr)
{
    struct Ctx {
        const char* sql;
        std::vector<std::string> out;
    } ctx{sql, {}};
    int n = scan_params(sql, len < 0 ? static_cast<int>(std::strlen(sql)) : len, rules,
                        [](void* c, const Marker& m) {
                            auto* x = static_cast<Ctx*>(c);
                            if (!m.param) {
                                x->out.push_back("?");
                                return;
                            }
                            std::string prefix = m.type ? std::string(1, m.type) + "$" : "";
                            x->out.push_back(prefix + std::string(x->sql + m.name, static_cast<size_t>(m.namelen)));
                        },
                        &ctx);
    if (count)
        *count = n;
    return ctx.out;
}

using Names = std::vector<std::string>;

struct ScanCase {
    const char* sql;
    Names no_dash_no_underscore;  // null and OCI rules (with "--" comments)
    Names sqlite;                 // '_' in names, bare ':' an empty name
};

TEST(ParamScanner, FindsMarkersOutsideQuotesAndComments)
{
    const ScanCase cases[] = {
        {"SELECT :a, :b FROM t", {"a", "b"}, {"a", "b"}},
        {"':x' \":y\" /* :z */ :w", {"w"}, {"w"}},
        {"'it''s :no' :yes", {"yes"}, {"yes"}},
        {"-- :c\n:d", {"d"}, {"d"}},
        {":my_id", {"my"}, {"my_id"}},
        {":a :A :a", {"a", "A", "a"}, {"a", "A", "a"}},
        {":N$cnt, :S$s, :N$, :Nx", {"N$cnt", "S$s", "N$", "Nx"}, {"N$cnt", "S$s", "N$", "Nx"}},
        {"a : b", {}, {""}},
        {"::a", {"a"}, {"", "a"}},
        // A block comment closes at the first "*/", also behind another '*'.
        {"/* a **/ :p", {"p"}, {"p"}},
        // Unterminated quotes and comments run to the end of the text.
        {"':a", {}, {}},
        {"/* :a", {}, {}},
        {"'x'\":y\"'z' :q", {"q"}, {"q"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(c.sql, kScanNull), c.no_dash_no_underscore) << c.sql;
        EXPECT_EQ(scan(c.sql, kScanOci), c.no_dash_no_underscore) << c.sql;
        EXPECT_EQ(scan(c.sql, kScanSqlite), c.sqlite) << c.sql;
    }
}

// Each driver reads comments and quoted names as its database does: a
// marker inside one is text, and so is a quote, which must not open quoted
// text that hides the markers behind it.
TEST(ParamScanner, FollowsTheCommentsAndQuotesOfEachDatabase)
{
    struct Case {
        const char* sql;
        Names null_oci, sqlite, mysql, odbc;
    } cases[] = {
        {"VALUES(:a, -- the user's id\n :b)", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        {"INSERT INTO t(a, b) -- don't\n VALUES(:a, :b)", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        {"SELECT :a -- :hidden\n, :b", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        // The server wants a blank or a control character behind the dashes.
        {"SELECT :a --:hidden\n, :b", {"a", "b"}, {"a", "b"}, {"a", "hidden", "b"}, {"a", "b"}},
        {"SELECT :a-- :b", {"a"}, {"a"}, {"a"}, {"a"}},
        // Up to the end of a text without a newline; a return ends nothing.
        {"SELECT :a -- note, :b", {"a"}, {"a"}, {"a"}, {"a"}},
        {"SELECT :a --", {"a"}, {"a"}, {"a"}, {"a"}},
        {"-- :x\r :y\r\n:z", {"z"}, {"z"}, {"z"}, {"z"}},
        // A lone dash is a minus.
        {"SELECT 5 - :a, :b-1, 2-:c", {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
        // Dashes inside quoted text or a block comment open nothing.
        {"SELECT '--', :a, '-- :x', \"--\" :b", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        {"SELECT /* -- */ :a, /* x\n-- */ :b", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a", "b"}},
        // A "/*" inside a dash comment opens nothing either.
        {"SELECT :a -- /* \n :b */ :c", {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
        {"SELECT :a # it's\n, :b", {"a"}, {"a"}, {"a", "b"}, {"a"}},
        // SQLite's quoted names; MySQL knows the backquoted ones.
        {"SELECT :a AS [x:y], :b AS `it's`, :c", {"a", "y", "b"}, {"a", "b", "c"}, {"a", "y", "b", "c"},
         {"a", "y", "b"}},
        {"SELECT [don't] FROM t WHERE :a", {}, {"a"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(scan(c.sql, kScanNull), c.null_oci);
        EXPECT_EQ(scan(c.sql, kScanOci), c.null_oci);
        EXPECT_EQ(scan(c.sql, kScanSqlite), c.sqlite);
        EXPECT_EQ(scan(c.sql, kScanMysqlPrepared), c.mysql);
        EXPECT_EQ(scan(c.sql, kScanMysqlText), c.mysql);
        EXPECT_EQ(scan(c.sql, kScanOdbc), c.odbc);
    }
}

// White space, ';' and comments, as each database reads them, are no
// statement; anything else is, quoted text too.
TEST(ParamScanner, TellsWhetherATextHoldsAStatement)
{
    struct Case {
        const char* sql;
        bool dash_rules, mysql;  // null, OCI, SQLite, ODBC; MySQL
    } cases[] = {
        {"", false, false},
        {" \t\r\n\f\v", false, false},
        {";; ;", false, false},
        {"/* it's :a */", false, false},
        {"/* open", false, false},
        {"-- it's :a", false, false},
        {"-- a\n;-- b\n", false, false},
        {"--x", false, true},
        {"# a comment", true, false},
        {"-- a\nSELECT 1", true, true},
        {"/* a */ x", true, true},
        {"''", true, true},
        {"'", true, true},
        {":", true, true},
        {"-", true, true},
        {"/", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const int len = static_cast<int>(std::strlen(c.sql));
        for (const ScanRules* r : {&kScanNull, &kScanOci, &kScanSqlite, &kScanOdbc})
            EXPECT_EQ(holds_statement(c.sql, len, *r), c.dash_rules);
        EXPECT_EQ(holds_statement(c.sql, len, kScanMysqlPrepared), c.mysql);
        EXPECT_EQ(holds_statement(c.sql, len, kScanMysqlText), c.mysql);
    }
    // Only the given length counts.
    EXPECT_FALSE(holds_statement("  SELECT", 2, kScanOdbc));
}

TEST(ParamScanner, BareColonFollowsEachDriversRule)
{
    int n = -1;
    EXPECT_EQ(scan("a : b :c", kScanMysqlPrepared, -1, &n), Names({"c"}));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(scan("a : b :c", kScanMysqlText, -1, &n), Names({"", "c"}));
    EXPECT_EQ(n, 2);
    // ODBC turns the colon into a placeholder that is no parameter.
    EXPECT_EQ(scan("a : b :c", kScanOdbc, -1, &n), Names({"?", "c"}));
    EXPECT_EQ(n, 1);
}

TEST(ParamScanner, ScansOnlyTheGivenLength)
{
    int n = -1;
    EXPECT_EQ(scan("SELECT :a, :b", kScanNull, 10, &n), Names({"a"}));
    EXPECT_EQ(n, 1);
    // A name cut by the length ends there.
    EXPECT_EQ(scan("SELECT :abc", kScanNull, 9), Names({"a"}));
}

TEST(ParamScanner, RewritesMarkersToPlaceholders)
{
    struct Case {
        const char* sql;
        const ScanRules& rules;
        bool skip_space;
        const char* want;
    } cases[] = {
        {"  SELECT :a, ':b' /* :c */ -- :d\n, :e_f", kScanSqlite, true,
         "SELECT ?, ':b' /* :c */ -- :d\n, ?"},
        {"x -- it's :a\n:b [:c] `:d`", kScanSqlite, false, "x -- it's :a\n? [:c] `:d`"},
        {"x -- it's :a\n: :b", kScanOdbc, false, "x -- it's :a\n? ?"},
        {"  SELECT :a", kScanSqlite, false, "  SELECT ?"},
        {"x : y :z_w", kScanOdbc, false, "x ? y ?_w"},
        {"x : y", kScanMysqlPrepared, false, "x : y"},
        {"", kScanSqlite, true, ""},
        {"   ", kScanSqlite, true, ""},
    };
    for (const auto& c : cases) {
        int len = -1;
        char* out = rewrite_placeholders(c.sql, static_cast<int>(std::strlen(c.sql)), c.rules,
                                         c.skip_space, &len);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.want) << c.sql;
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.want)));
        std::free(out);
    }
}

// The ODBC driver on a MySQL or MariaDB source reads quotes and comments as
// the server lexes them, as the MySQL driver does, and names and the bare
// colon as on any other source.
TEST(ParamScanner, OdbcOnAMysqlSourceLexesAsTheServer)
{
    struct Case {
        const char* sql;
        Names markers;  // '?' for a bare colon
        const char* sent;
        bool statement;
    } cases[] = {
        {"SELECT 'it\\'s', :p", {"p"}, "SELECT 'it\\'s', ?", true},
        {"SELECT \"a\\\"b\", :p", {"p"}, "SELECT \"a\\\"b\", ?", true},
        {"SELECT 'a\\\\', :p", {"p"}, "SELECT 'a\\\\', ?", true},
        {"SELECT :a # it's :b\n, :c", {"a", "c"}, "SELECT ? # it's :b\n, ?", true},
        {"SELECT :a -- it's :b\n, :c", {"a", "c"}, "SELECT ? -- it's :b\n, ?", true},
        // A minus and a negation, not a comment.
        {"SELECT :a --:b", {"a", "b"}, "SELECT ? --?", true},
        {"SELECT :a AS `it's`, :b AS `x:y`", {"a", "b"}, "SELECT ? AS `it's`, ? AS `x:y`", true},
        // The server runs what "/*!" holds; the driver reads a comment, as
        // the MySQL driver does, so the marker reaches the server as it is
        // (a syntax error there).
        {"SELECT /*! :a */ :b", {"b"}, "SELECT /*! :a */ ?", true},
        {"SELECT :my_id, :N$c, :", {"my", "N$c", "?"}, "SELECT ?_id, ?, ?", true},
        {"# it's :a\n-- :b", {}, "# it's :a\n-- :b", false},
        {"--x", {}, "--x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const int len = static_cast<int>(std::strlen(c.sql));
        int n = -1;
        EXPECT_EQ(scan(c.sql, kScanOdbcMysql, -1, &n), c.markers);
        EXPECT_EQ(n, static_cast<int>(std::count_if(c.markers.begin(), c.markers.end(),
                                                    [](const std::string& m) { return m != "?"; })));
        char* out = rewrite_placeholders(c.sql, len, kScanOdbcMysql, false, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.sent);
        std::free(out);
        EXPECT_EQ(holds_statement(c.sql, len, kScanOdbcMysql), c.statement);
    }
}

// The places an engine takes for parameters in a text as sent: '?' with its
// digits everywhere, SQLite's named forms where asked, each outside quoted
// text and comments as that engine reads them.
TEST(ParamScanner, FindsTheEnginesOwnMarkers)
{
    struct Case {
        const char* sql;
        const ScanRules& rules;
        bool named;
        Names want;  // each marker's bytes
    } cases[] = {
        {"SELECT ?, ?12, ?x, '?' /* ? */ -- ?\n", kScanOdbc, false, {"?", "?12", "?"}},
        {"SELECT :a, @b, $c, :_d, a$e, x@f, $", kScanOdbc, true, {":a", "@b", "$c", ":_d", "@f"}},
        {"SELECT :a, @b, $c", kScanOdbc, false, {}},
        {"SELECT :\xc3\xa9t\xc3\xa9, @a$b", kScanOdbc, true, {":\xc3\xa9t\xc3\xa9", "@a$b"}},
        // SQLite's '#name', also inside a word; a '#' without a name is none.
        {"SELECT #a, x#b, #_c$d, # e, #, '#f' /* #g */ -- #h\n", kReadSqliteEngine, true, {"#a", "#b", "#_c$d"}},
        {"SELECT #a", kReadSqliteEngine, false, {}},
        // For MySQL a '#' opens a comment, whichever markers are asked for.
        {"SELECT :a #b :c\n, ?, #d", kReadMysqlEngine, true, {":a", "?"}},
        // A quote inside a quoted name opens nothing for SQLite; the driver's
        // own reading takes it for a quote.
        {"SELECT [it's], ?, `x'y`, :a, [?]", kReadSqliteEngine, true, {"?", ":a"}},
        {"SELECT [it's], ?, `x'y`, :a, [?]", kScanOdbc, true, {":a", "?"}},
        // MySQL: backslash escapes, '#' and "-- " comments, and the code in
        // "/*!" and "/*M!" comments.
        {"SELECT 'a\\'?', ? # ?\n, --?\n -- ?\n /*! ? */ /*M!? */ /* ? */", kReadMysqlEngine, false,
         {"?", "?", "?", "?"}},
        {"SELECT 'a\\'?', ?", kScanOdbc, false, {"?"}},
        {"/*!", kReadMysqlEngine, false, {}},
    };
    for (const auto& c : cases) {
        struct Ctx {
            const char* sql;
            Names out;
        } ctx{c.sql, {}};
        int n = scan_engine_markers(c.sql, static_cast<int>(std::strlen(c.sql)), c.rules, c.named,
                                    [](void* p, const Marker& m) {
                                        auto* x = static_cast<Ctx*>(p);
                                        EXPECT_EQ(m.name, m.start + 1);
                                        EXPECT_EQ(m.namelen, m.end - m.start - 1);
                                        x->out.emplace_back(x->sql + m.start, static_cast<size_t>(m.end - m.start));
                                    },
                                    &ctx);
        EXPECT_EQ(ctx.out, c.want) << c.sql;
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.sql;
    }
    // Only the given length counts.
    EXPECT_EQ(scan_engine_markers("?1234", 3, kScanOdbc, false, nullptr, nullptr), 1);
}

TEST(StatementKind, FirstWordUnderEachDriversRules)
{
    constexpr auto U = XP_DBISTMT_TYPE_UNKNOWN, S = XP_DBISTMT_TYPE_SELECT, I = XP_DBISTMT_TYPE_INSERT,
                   P = XP_DBISTMT_TYPE_UPDATE, D = XP_DBISTMT_TYPE_DELETE, C = XP_DBISTMT_TYPE_CALL;
    struct Case {
        const char* sql;
        xp_dbistmt_type_t sqlite, oci, mysql, odbc;
    } cases[] = {
        {"select 1", S, S, S, S},
        {"  SELECTED", S, S, S, S},
        {"(SELECT 1)", S, S, S, U},
        {"\n\tinsert into t", I, I, I, I},
        {"Update t", P, P, P, P},
        {"DELETE FROM t", D, D, D, D},
        {"CALL p()", U, C, C, C},
        {"SHOW TABLES", U, U, S, U},
        {"1 SELECT", S, S, S, U},
        {"SELEC", U, U, U, U},
        {"", U, U, U, U},
    };
    for (const auto& c : cases) {
        int len = static_cast<int>(std::strlen(c.sql));
        EXPECT_EQ(stmt_kind(c.sql, len, kKindSqlite), c.sqlite) << c.sql;
        EXPECT_EQ(stmt_kind(c.sql, len, kKindOci), c.oci) << c.sql;
        EXPECT_EQ(stmt_kind(c.sql, len, kKindMysql), c.mysql) << c.sql;
        EXPECT_EQ(stmt_kind(c.sql, len, kKindOdbc), c.odbc) << c.sql;
    }
    // The word must lie within the length.
    EXPECT_EQ(stmt_kind("SELECT", 5, kKindOci), U);
    EXPECT_TRUE(leads_with("((select x", 10, Lead::NonAlnum, "SELECT "));
    EXPECT_FALSE(leads_with("SELECT\nx", 8, Lead::NonAlnum, "SELECT "));
    EXPECT_FALSE(leads_with("SELECT x", 6, Lead::NonAlnum, "SELECT "));
}

// A CALL read for its procedure and the arguments that are one '?' each:
// what decides which parameter receives which OUT value.
TEST(CallText, NamesTheProcedureAndTheWholeMarkerArguments)
{
    struct Case {
        const char* sql;
        bool call;
        const char* schema;
        const char* name;
        std::vector<int> args;  // per argument: the ordinal of its lone '?', or -1
    } cases[] = {
        {"CALL p(?, ?)", true, "", "p", {0, 1}},
        {"  {call r_two(?,?)}", true, "", "r_two", {0, 1}},
        {"CALL db.p (1, ?, 'x,y', ?)", true, "db", "p", {-1, 0, -1, 1}},
        {"CALL `we``ird`.`na me`(?)", true, "we`ird", "na me", {0}},
        {"CALL p(? + 1, f(?, ?), ?)", true, "", "p", {-1, -1, 3}},
        {"CALL p(/* a, b */ ? -- c, d\n, ?)", true, "", "p", {0, 1}},
        {"CALL p('?', ?)", true, "", "p", {-1, 0}},
        {"CALL p(? 'x', \"?\")", true, "", "p", {-1, -1}},
        {"CALL p()", true, "", "p", {}},
        {"CALL p", true, "", "p", {}},
        {"CALLp(?)", false, "", "", {}},
        {"SELECT p(?)", false, "", "", {}},
        {"CALL (?)", false, "", "", {}},
        {"CALL `unclosed(?)", false, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        CallTarget t{};
        std::vector<int> args;
        const bool call = read_call(
            c.sql, static_cast<int>(std::strlen(c.sql)), kReadMysqlEngine, &t,
            [](void* ctx, int arg, int qmark) {
                auto* v = static_cast<std::vector<int>*>(ctx);
                EXPECT_EQ(arg, static_cast<int>(v->size()));
                v->push_back(qmark);
            },
            &args);
        ASSERT_EQ(call, c.call);
        if (!call)
            continue;
        EXPECT_STREQ(t.schema, c.schema);
        EXPECT_STREQ(t.name, c.name);
        EXPECT_EQ(args, c.args);
    }
    // A name longer than any server takes is no name.
    const std::string longer = "CALL " + std::string(kMaxIdent + 1, 'n') + "(?)";
    CallTarget t{};
    EXPECT_FALSE(read_call(longer.c_str(), static_cast<int>(longer.size()), kReadMysqlEngine, &t, nullptr, nullptr));
}

TEST(NamedTable, NamesMatchWithoutRegardToCase)
{
    EXPECT_EQ(__rotate_case_hashf("Param_1", 0), __rotate_case_hashf("pARAM_1", 0));
    EXPECT_NE(__rotate_case_hashf("ab", 0), __rotate_case_hashf("ba", 0));
    EXPECT_EQ(__rotate_case_hashf("Name", 31), __rotate_case_hashf("NAME", 0) % 31);

    xp_hashtable_t* t = try_create_named_table();
    ASSERT_NE(t, nullptr);
    int recs[4] = {0, 1, 2, 3};
    ASSERT_TRUE(try_named_add(t, "a", &recs[0]));
    ASSERT_TRUE(try_named_add(t, "b", &recs[1]));
    ASSERT_TRUE(try_named_add(t, "A", &recs[2]));
    ASSERT_TRUE(try_named_add(t, "a_long_name", &recs[3]));

    Conn db;
    ASSERT_TRUE(try_init_conn(&db, nullptr, nullptr));
    auto visit = [&](const char* name) {
        std::vector<int> seen;
        for_each_named(&db, ErrorStyle{"|EDBI|", 512, false}, nullptr, t, name,
                       [](void* ctx, void* rec) {
                           static_cast<std::vector<int>*>(ctx)->push_back(*static_cast<int*>(rec));
                       },
                       &seen);
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    EXPECT_EQ(visit("A"), std::vector<int>({0, 2}));
    EXPECT_EQ(visit("B"), std::vector<int>({1}));
    EXPECT_EQ(visit("A_LONG_NAME"), std::vector<int>({3}));
    EXPECT_EQ(visit("c"), std::vector<int>());
    EXPECT_EQ(db.last_errmsg, nullptr) << "an unknown name is no error";
    xp_destroy_hashtable(t);

    // Without a table the operation is refused.
    xptest::LogCapture quiet;
    int visits = 0;
    for_each_named(&db, ErrorStyle{"|EDBI|", 512, false}, nullptr, nullptr, "a",
                   [](void* ctx, void*) { ++*static_cast<int*>(ctx); }, &visits);
    EXPECT_EQ(visits, 0);
    EXPECT_STREQ(db.last_errmsg, "Named binding not enabled for this connection");
    free_errbuf(&db);
    close_stmts(&db);
}

// A connection head and statement head on their own, as a driver embeds them.
class KitConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(try_init_conn(&db, nullptr, nullptr));
        ASSERT_TRUE(try_attach_stmt(&db, &st, nullptr, "stmt1", "TESTSTMT_%d"));
    }
    void TearDown() override
    {
        detach_stmt(&db, &st);
        free_errbuf(&db);
        close_stmts(&db);
        _g_logging = xp_true;
    }
    Conn db;
    Stmt st;
    xptest::LogCapture log;
};

TEST_F(KitConn, ErrorTextLayoutAndLogging)
{
    const ErrorStyle plain{"|EDBI|", 512, false};
    const ErrorStyle named{"|MSQL|", 512, true};
    db.last_errcode = 7;
    int line = __LINE__ + 1;
    report(&db, plain, "drv.cpp", line, &st, "failed: %d", 42);
    EXPECT_EQ(db.last_errcode, 0);
    EXPECT_STREQ(db.last_errmsg, "failed: 42");
    std::string prefix = "|EDBI| (drv.cpp:" + std::to_string(line) + ") ";
    EXPECT_EQ(std::string(db.last_errmsg_for_log), prefix + "failed: 42");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].category, "|EDBI|");
    EXPECT_EQ(log.records()[0].file, "drv.cpp");
    EXPECT_EQ(log.records()[0].line, line);
    EXPECT_EQ(log.records()[0].message, "failed: 42");

    // The statement's name stands between prefix and message, in the log too.
    const char* buffer = db.last_errmsg_for_log;
    report(&db, named, "drv.cpp", 9, &st, "%s", "bad");
    EXPECT_EQ(db.last_errmsg_for_log, buffer) << "one buffer per connection";
    EXPECT_STREQ(db.last_errmsg_for_log, "|MSQL| (drv.cpp:9) <stmt1> bad");
    EXPECT_STREQ(db.last_errmsg, "bad");
    EXPECT_EQ(log.records().back().message, "<stmt1> bad");

    // Logging off: the text is kept, nothing is logged.
    _g_logging = xp_false;
    report(&db, plain, "drv.cpp", 1, nullptr, "quiet");
    EXPECT_STREQ(db.last_errmsg, "quiet");
    EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(KitConn, LongErrorTextsAreCutAtTheLimit)
{
    std::string longmsg(1000, 'x');
    for (int limit : {512, 768}) {
        report(&db, ErrorStyle{"|ODBC|", limit, true}, "f.cpp", 1, &st, "%s", longmsg.c_str());
        EXPECT_EQ(std::strlen(db.last_errmsg_for_log), static_cast<size_t>(limit));
        EXPECT_EQ(db.last_errmsg[0], 'x');
        free_errbuf(&db);  // the next limit needs its own buffer size
    }
    // A prefix alone longer than the limit still leaves a terminated text.
    std::string longfile(600, 'f');
    report(&db, ErrorStyle{"|EDBI|", 512, true}, longfile.c_str(), 1, &st, "m");
    EXPECT_EQ(std::strlen(db.last_errmsg_for_log), 512u);
    EXPECT_STREQ(db.last_errmsg, "");
}

TEST_F(KitConn, FaultsStopAtTheDeadMark)
{
    count_fault(&db);
    EXPECT_EQ(db.nr_faults, 1u);
    mark_dead(&db);
    count_fault(&db);
    EXPECT_TRUE(is_dead(&db));
    EXPECT_EQ(db.nr_faults, 0xFFFFFFFFu);
    db.nr_execs = 0xFFFFFFFFu;
    count_exec(&db);
    EXPECT_EQ(db.nr_execs, 0u) << "executions wrap";
}

struct ExecProbe {
    static inline int closes = 0;
    static inline int unset = -1;
    static void close(Stmt*) { closes++; }
    static int first_unset(Stmt*) { return unset; }
    static inline Refusal kept{};
    static Refusal* refusal(Stmt*) { return &kept; }
};

TEST_F(KitConn, StepsBeforeAnExecution)
{
    const ErrorStyle style{"|EDBI|", 512, false};
    const ExecSteps sqlite_like{true, ExecProbe::close, ExecProbe::first_unset, ExecProbe::refusal};
    const ExecSteps lenient{false, nullptr, ExecProbe::first_unset, ExecProbe::refusal};
    ExecProbe::closes = 0;
    ExecProbe::unset = -1;

    EXPECT_TRUE(begin_execute(&db, style, &st, sqlite_like));
    EXPECT_EQ(db.nr_execs, 1u);
    EXPECT_EQ(ExecProbe::closes, 1);

    // A pending binding failure fails one execution and is then gone; the
    // setter's whole text (prefix and code) is that execution's error, also
    // when other errors came in between.
    report(&db, style, "f.cpp", 1, &st, "cannot bind");
    db.last_errcode = 21;
    const std::string whole = db.last_errmsg_for_log;
    bind_failed(&db, &st, ExecProbe::refusal(&st), 2);
    EXPECT_TRUE(setter_blocked(&st));
    EXPECT_FALSE(check_param_index(&db, style, &st, 9, 1));
    EXPECT_FALSE(begin_execute(&db, style, &st, sqlite_like));
    EXPECT_EQ(st.bind_erridx, -1);
    EXPECT_STREQ(db.last_errmsg, "cannot bind");
    EXPECT_EQ(whole, db.last_errmsg_for_log);
    EXPECT_EQ(db.last_errcode, 21);
    EXPECT_EQ(ExecProbe::kept.text, nullptr) << "the kept text goes with the failure";
    EXPECT_TRUE(begin_execute(&db, style, &st, sqlite_like));

    // clear_params drops a pending failure and its text.
    report(&db, style, "f.cpp", 1, &st, "cannot bind");
    bind_failed(&db, &st, ExecProbe::refusal(&st), 0);
    clear_bind_failure(&st, ExecProbe::refusal(&st));
    EXPECT_FALSE(setter_blocked(&st));
    EXPECT_EQ(ExecProbe::kept.text, nullptr);
    EXPECT_TRUE(begin_execute(&db, style, &st, sqlite_like));

    ExecProbe::unset = 3;
    EXPECT_FALSE(begin_execute(&db, style, &st, lenient));
    EXPECT_STREQ(db.last_errmsg, "Parameter (idx=3) not set!");
    ExecProbe::unset = -1;

    mark_dead(&db);
    EXPECT_FALSE(begin_execute(&db, style, &st, sqlite_like));
    EXPECT_STREQ(db.last_errmsg, "Dead connection or too many faults.");
    EXPECT_TRUE(begin_execute(&db, style, &st, lenient)) << "only drivers that refuse the dead mark do";
    EXPECT_EQ(db.nr_execs, 7u);
    EXPECT_EQ(db.nr_faults, 0xFFFFFFFFu);
}

TEST_F(KitConn, IndexAndAttributeRefusals)
{
    const ErrorStyle style{"|EDBI|", 512, false};
    EXPECT_TRUE(check_param_index(&db, style, &st, 0, 1));
    EXPECT_EQ(db.last_errmsg, nullptr);
    EXPECT_FALSE(check_param_index(&db, style, &st, 1, 1));
    EXPECT_STREQ(db.last_errmsg, "Invalid parameter index number: 1 (paramcnt=1)");
    EXPECT_FALSE(check_param_index(&db, style, &st, -1, 0));
    EXPECT_STREQ(db.last_errmsg, "Invalid parameter index number: -1 (paramcnt=0)");
    EXPECT_FALSE(refuse_conn_attr(&db, style, 42));
    EXPECT_STREQ(db.last_errmsg, "Invalid attribute type for Connection: 42");
    EXPECT_FALSE(refuse_stmt_attr(&db, style, &st, 6));
    EXPECT_STREQ(db.last_errmsg, "Invalid attribute type for Statement: 6");
    EXPECT_EQ(db.nr_faults, 0u) << "errors the driver finds itself are no faults";
}

TEST_F(KitConn, DefaultNamesFollowTheSlotAndAreCut)
{
    Stmt a, b, c;
    ASSERT_TRUE(try_attach_stmt(&db, &a, nullptr, nullptr, "TESTSTMT_%d"));
    ASSERT_TRUE(try_attach_stmt(&db, &b, nullptr, "", "TESTSTMT_%d"));
    EXPECT_STREQ(a.name, "TESTSTMT_1");
    EXPECT_STREQ(b.name, "TESTSTMT_2");
    EXPECT_EQ(a.bind_erridx, -1);
    detach_stmt(&db, &a);
    ASSERT_TRUE(try_attach_stmt(&db, &c, nullptr, nullptr, "A_VERY_LONG_STATEMENT_NAME_PATTERN_%d"));
    EXPECT_EQ(c.idx, 1) << "the freed slot is reused";
    EXPECT_EQ(std::strlen(c.name), 29u) << "written with a limit of 30 bytes";
    detach_stmt(&db, &b);
    detach_stmt(&db, &c);
}

}  // namespace
