/* Enum sets: static arrays of db_enum_t ended by an entry whose text is
 * NULL. The layer only reads them; searches run from the first entry to the
 * terminator and the first match wins. */
#ifndef VLM_DB_ENUM_H
#define VLM_DB_ENUM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_enum db_enum_t;
struct db_enum {
    const char *text;
    int value;
};

#ifdef __cplusplus
}
#endif

#endif
