/* The C side of cmake/pch_donor.cpp: holds nothing. */
