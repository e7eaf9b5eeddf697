// The owner of the tests' precompiled gtest.h (see halvani_test_pch in Halvani.cmake).
