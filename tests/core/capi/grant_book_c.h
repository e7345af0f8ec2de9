/* A C program's use of qm_grant_book, run from the test suite. */
#ifndef QM_TEST_GRANT_BOOK_C_H
#define QM_TEST_GRANT_BOOK_C_H
#ifdef __cplusplus
extern "C" {
#endif
int grant_book_c_scenario(void);
const char* grant_book_c_failure(void);
int keys_c_scenario(void);
#ifdef __cplusplus
}
#endif
#endif
