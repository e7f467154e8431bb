// Resource ids shared by the resource script and the checks.
#pragma once
#define IDD_CHECKS 100
#define IDD_END_AT_ONCE 101
#define IDS_TITLE 1
#define IDS_SENTENCE 17  // in the second block of the string table
#define IDC_A1 1001
#define IDC_A2 1002
#define IDC_A3 1003
#define IDC_B1 1004
#define IDC_B2 1005
#define IDC_EDIT 1010
#define IDC_COMBO 1020
#define IDC_SCROLL 1030
