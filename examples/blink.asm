; SPDX-License-Identifier: Apache-2.0
; blink.hex: the smallest useful 8051 program, as the example firmware of `make demo`.
; It toggles port pin P1.0 with a busy-wait delay between toggles. Addresses are code
; addresses (the loader puts code byte 0 after the 48-byte image header).
;
; addr  bytes       source
; 0000  02 00 03            LJMP  start     ; reset vector
; 0003  75 90 FF    start:  MOV   P1, #0FFh ; all port 1 pins high
; 0006  B2 90       loop:   CPL   P1.0      ; toggle P1.0
; 0008  7E 00               MOV   R6, #0
; 000A  7F 00       outer:  MOV   R7, #0
; 000C  DF FE       inner:  DJNZ  R7, inner ; 256 x 256 turns of delay
; 000E  DE FA               DJNZ  R6, outer
; 0010  80 F4               SJMP  loop
;
; Intel HEX: one data record of 18 bytes at address 0, then the end record.
