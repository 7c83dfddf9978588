/*
 * Database.cpp - the Database object and the shared Redis connection.
 */
#include <Common/Database.h>
