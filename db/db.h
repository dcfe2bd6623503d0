/* Placeholder: the database access layer. */
