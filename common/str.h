/* vlm strings: string lists, comparisons that accept NULL, replacement.
 *
 * Conventions
 * - A string list is a NULL-terminated array of text pointers; the list
 *   owns the array (free() it), not the texts.
 * - NULL texts compare below any text; two NULLs are equal.
 * - No shared state: safe from any thread. */
#ifndef VLM_COMMON_STR_H
#define VLM_COMMON_STR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Appends str (not copied) to *list, which may be NULL. list is required;
 * running out of memory ends the process. */
void vlm_str_list_add(char ***list, char *str);
/* Negative, 0 or positive; a proper prefix gives the length difference. */
int vlm_strcmp(const char *a, const char *b);
/* -1, 0 or 1, comparing lower-case forms. */
int vlm_strcmp_nocase(const char *a, const char *b);
/* A new text with the first oldstr of str replaced by newstr, or a new copy
 * of str when oldstr does not occur. NULL str or out of memory gives NULL;
 * a NULL oldstr or newstr gives str itself (not a copy): free the result
 * only when it differs from str. */
char *vlm_str_replace(char *str, const char *oldstr, const char *newstr);

#ifdef __cplusplus
}
#endif

#endif
