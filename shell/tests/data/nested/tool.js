// A script of the data table: its digest is carried.
export const answer = 42;
