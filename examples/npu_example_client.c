/* Placeholder until the driver interface lands. */
#include <stdio.h>
int main(void) { puts("npu example client"); return 0; }
