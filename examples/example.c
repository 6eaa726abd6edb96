/* A tour of libquorvane from C: the main road of the database interface on
 * the embedded SQLite driver. It loads the driver, creates a database in a
 * temporary folder, creates a table, inserts rows with named parameters
 * inside one transaction, queries them back and prints them. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/util.h"
#include "base/version.h"
#include "dbi/dbi.h"

/* Integer attributes travel in the pointer itself. */
#define INT_ATTR(v) ((void*)(intptr_t)(v))

static int failed(xp_dbi_t* db, const char* what)
{
    xp_fprintf(stderr, "%s failed: %s\n", what, db->last_errmsg ? db->last_errmsg : "?");
    return 0;
}

/* Runs one statement that returns no rows. */
static int run(xp_dbi_t* db, const char* sql)
{
    xp_dbistmt_t* st = db->_vtbl_->prepare_stmt(db, sql, -1, NULL);
    int rc;
    if (st == NULL)
        return failed(db, "prepare");
    rc = st->_vtbl_->execute_update(st);
    st->_vtbl_->destroy(st);
    return rc >= 0 ? 1 : failed(db, sql);
}

static int tour(xp_dbi_t* db, const char* path)
{
    static const struct {
        const char* name;
        int qty;
    } fruit[] = {{"apple", 5}, {"cherry", 12}, {"banana", 1}, {"damson", 3}};
    xp_dbistmt_t* st;
    size_t i;
    int rc, rows = 0;

    if (!db->_vtbl_->connect(db, path, NULL, NULL))
        return failed(db, "connect");
    xp_fprintf(stdout, "connected to %s\n", path);

    if (!run(db, "CREATE TABLE fruit (name TEXT NOT NULL, qty INTEGER NOT NULL)"))
        return 0;
    xp_fprintf(stdout, "created table fruit\n");

    /* Autocommit off opens a transaction; commit makes the rows visible. */
    if (!db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, INT_ATTR(0)))
        return failed(db, "begin");
    st = db->_vtbl_->prepare_stmt(db, "INSERT INTO fruit (name, qty) VALUES (:name, :qty)", -1, "insert");
    if (st == NULL)
        return failed(db, "prepare");
    for (i = 0; i < sizeof fruit / sizeof fruit[0]; i++) {
        st->_vtbl_->set_param_byname(st, "name", fruit[i].name);
        st->_vtbl_->set_param_int_byname(st, "qty", fruit[i].qty);
        if (st->_vtbl_->execute_update(st) != 1) {
            st->_vtbl_->destroy(st);
            return failed(db, "insert");
        }
    }
    st->_vtbl_->destroy(st);
    if (!db->_vtbl_->commit(db) || !db->_vtbl_->set_attr(db, XP_DBATTR_AUTOCOMMIT, INT_ATTR(1)))
        return failed(db, "commit");
    xp_fprintf(stdout, "inserted %d rows in one transaction\n", (int)i);

    st = db->_vtbl_->prepare_stmt(db, "SELECT name, qty FROM fruit WHERE qty >= :min ORDER BY name", -1,
                                  "query");
    if (st == NULL)
        return failed(db, "prepare");
    st->_vtbl_->set_param_int_byname(st, "min", 3);
    xp_fprintf(stdout, "fruit with at least 3 in stock:\n");
    /* A query leaves the cursor on its first row; fetch moves on. */
    for (rc = st->_vtbl_->execute_query(st); rc == 1; rc = st->_vtbl_->fetch(st)) {
        /* Both columns are NOT NULL: null means the driver could not
         * deliver the value. */
        const char* name = st->_vtbl_->get_column(st, 0);
        const char* qty = st->_vtbl_->get_column(st, 1);
        if (name == NULL || qty == NULL) {
            rc = -1;
            break;
        }
        xp_fprintf(stdout, "  %-8s %3s\n", name, qty);
        rows++;
    }
    st->_vtbl_->destroy(st);
    if (rc < 0)
        return failed(db, "query");
    xp_fprintf(stdout, "fetched %d rows\n", rows);
    return 1;
}

int main(void)
{
    char dir[] = "/tmp/xp_example_XXXXXX";
    char path[sizeof dir + 16];
    FILE* f;
    xp_dbi_t* db;
    int ok;

    xp_fprintf(stdout, "%s\n", quorvane_name);

    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    snprintf(path, sizeof path, "%s/example.db", dir);
    /* The SQLite driver opens existing files only, so that a mistyped path
     * fails instead of quietly starting an empty database; a new database
     * therefore begins as an empty file, which SQLite accepts as one. */
    f = fopen(path, "wb");
    if (f == NULL) {
        perror(path);
        rmdir(dir);
        return 1;
    }
    fclose(f);

    /* Drivers are plug-ins, found by file name beside the library. */
    xpdbi_modinit(XP_DBIKIND_SQLITE);
    db = xp_create_dbi(XP_DBIKIND_SQLITE);
    if (db == NULL) {
        xp_fprintf(stderr, "the SQLite driver (quorvane_sqlite.so) could not be loaded\n");
        ok = 0;
    } else {
        xp_fprintf(stdout, "loaded the SQLite driver\n");
        ok = tour(db, path);
        db->_vtbl_->destroy(db);
    }
    /* Every connection is gone before the drivers are unloaded. */
    xpdbi_modfini();

    remove(path);
    rmdir(dir);
    return ok ? 0 : 1;
}
