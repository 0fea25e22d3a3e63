// When each place was last seen: the times loaded into an account's records, and each one written.
#include "store/db_seen.h"

#include <stdlib.h>

#include "base/tessel.h"
#include "store/db_statement.h"

namespace {

// A record's db_id and where its seen time lives, sorted by db_id for the rows to find.
struct SeenSlot {
    u64 db_id;
    // Points into the loaded record itself, so a row's value lands there directly; the record must
    // outlive the slot. It is null in the key built for a search.
    s64* time;
};

// count is the number of slots filled, which can be smaller than the number allocated, since
// records without a db_id are left out.
struct SeenSlots {
    u64 count;
    SeenSlot* slots;
};

// Shared by qsort and bsearch, so both agree on the order. It compares instead of subtracting,
// because a difference of two u64 ids does not fit the int result.
int compare_slots(const void* a, const void* b)
{
    u64 x = ((const SeenSlot*)a)->db_id;
    u64 y = ((const SeenSlot*)b)->db_id;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Runs once per result row: column 0 is the id, column 1 the time. It returns 0 even for a row it
// skips, as a nonzero result would make sqlite3_exec abort the query.
int take_seen_row(void* context, int column_count, char** values, char** names)
{
    SeenSlots* slots = (SeenSlots*)context;
    if (column_count < 2 || !values[0]) return 0;
    SeenSlot key = {strtoull(values[0], nullptr, 10), nullptr};
    SeenSlot* found = (SeenSlot*)bsearch(&key, slots->slots, slots->count, sizeof(SeenSlot), compare_slots);
    // A row without a loaded record is ignored; a NULL time is stored as 0.
    if (found) *found->time = values[1] ? strtoll(values[1], nullptr, 10) : 0;
    return 0;
}

void load_times(sqlite3* db, const char* sql, SeenSlots* slots)
{
    if (slots->count == 0) return;
    // The sort must come before the query, because take_seen_row searches the slots by bisection
    // while the rows arrive.
    qsort(slots->slots, slots->count, sizeof(SeenSlot), compare_slots);
    db_exec_quiet(db, sql, take_seen_row, slots);
}

// table and column go into the SQL as plain text, so callers pass fixed names, not input.
bool update_time(sqlite3* db, const char* table, const char* column, s64 time, u64 db_id)
{
    char sql[160];
    Buffer rest = buffer_append_format(Buffer{sql, sizeof(sql) - 1}, "UPDATE %s SET %s = %ld WHERE db_id = %lu;",
                                       table, column, time, db_id);
    rest.data[0] = 0;
    // Clears an earlier failure's reason, so that a successful write leaves "" behind.
    db_set_last_error(db, "");
    if (!db_exec(db, sql, nullptr, nullptr)) return false;
    // An UPDATE that matches no row still succeeds in SQLite, so the count of changed rows is what
    // tells a missing record.
    if (sqlite3_changes(db) == 1) return true;
    db_set_last_error(db, "no such row");
    return false;
}

}  // namespace

void db_load_last_seen_times(sqlite3* db, u64 account_db_id, ContactStack* contacts, ProceduresStack* procedures)
{
    char sql[256];
    // One slot more than needed, so that an empty list does not ask calloc for zero bytes.
    SeenSlots slots = {0, (SeenSlot*)calloc(contacts->count + 1, sizeof(SeenSlot))};
    for (u32 i = 0; i < contacts->count; i++) {
        Contact* contact = contacts->contacts[i];
        if (contact->db_id) slots.slots[slots.count++] = SeenSlot{contact->db_id, &contact->last_seen_time};
    }
    Buffer rest = buffer_append_format(Buffer{sql, sizeof(sql) - 1},
                                       "SELECT db_id, last_seen_time FROM contacts WHERE account_db_id = %lu;",
                                       account_db_id);
    rest.data[0] = 0;
    load_times(db, sql, &slots);
    // Frees only the slots; the times they point to belong to the contacts.
    free(slots.slots);

    // Counts the clauses of the whole account first, so that one array and one query serve them
    // together.
    u64 clauses_count = 0;
    for (u32 i = 0; i < procedures->count; i++) clauses_count += procedures->procedures[i]->clauses_count;
    slots = SeenSlots{0, (SeenSlot*)calloc(procedures->count + 1, sizeof(SeenSlot))};
    SeenSlots clause_slots = {0, (SeenSlot*)calloc(clauses_count + 1, sizeof(SeenSlot))};
    for (u32 i = 0; i < procedures->count; i++) {
        Procedure* procedure = procedures->procedures[i];
        if (procedure->db_id) slots.slots[slots.count++] = SeenSlot{procedure->db_id, &procedure->last_seen_time};
        for (u32 k = 0; k < procedure->clauses_count; k++) {
            Clause* clause = procedure->clauses[k];
            if (clause->db_id)
                clause_slots.slots[clause_slots.count++] = SeenSlot{clause->db_id, &clause->chat_last_seen_time};
        }
    }
    rest = buffer_append_format(Buffer{sql, sizeof(sql) - 1},
                                "SELECT db_id, last_seen_time FROM procedures WHERE account_db_id = %lu;",
                                account_db_id);
    rest.data[0] = 0;
    load_times(db, sql, &slots);
    // A clause is tied to its account only through its procedure, hence the join.
    rest = buffer_append_format(Buffer{sql, sizeof(sql) - 1},
                                "SELECT c.db_id, c.chat_last_seen_time FROM clauses c JOIN procedures p "
                                "ON p.db_id = c.procedure_db_id WHERE p.account_db_id = %lu;",
                                account_db_id);
    rest.data[0] = 0;
    load_times(db, sql, &clause_slots);
    free(slots.slots);
    free(clause_slots.slots);
}

bool db_update_contact_last_seen_time(sqlite3* db, Contact* contact)
{
    return update_time(db, "contacts", "last_seen_time", contact->last_seen_time, contact->db_id);
}

bool db_update_procedure_last_seen_time(sqlite3* db, Procedure* procedure)
{
    return update_time(db, "procedures", "last_seen_time", procedure->last_seen_time, procedure->db_id);
}

bool db_update_clause_chat_last_seen_time(sqlite3* db, Clause* clause)
{
    return update_time(db, "clauses", "chat_last_seen_time", clause->chat_last_seen_time, clause->db_id);
}
