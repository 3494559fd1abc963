// kov-wasm: the kov library as one WebAssembly module with its JavaScript face.

/** Why a call failed: the library's status, named. */
export type KovReason =
  | 'not_a_container'    // no .kov header
  | 'truncated'          // shorter than its header says
  | 'length_impossible'  // the original length is more than its tokens can make
  | 'operands_past_end'  // a token's operands run past the data stream
  | 'copy_before_start'  // a copy reaches before the start of the output
  | 'output_overflow'    // the tokens make more than the original length
  | 'output_short'       // the tokens make less than the original length
  | 'too_large'          // an input past the format's 2 GiB - 1
  | 'dst_too_small'
  | 'no_memory'          // past the module's memory (memoryLimit)
  | 'cancelled'          // the progress function returned true
  | 'invalid_argument'
  | 'unknown';

/** Every failure of pack, unpack and header: the library's own words and its reason. */
export declare class KovError extends Error {
  constructor(message: string, reason: KovReason);
  readonly name: 'KovError';
  readonly reason: KovReason;
}

/** Called now and then during the work; returning true stops it (KovError 'cancelled'). */
export type Progress = (done: number, total: number) => boolean | void;

/** Bytes in: any typed array or DataView (its bytes), or an ArrayBuffer. */
export type Bytes = ArrayBufferView | ArrayBuffer;

/** A container's header, as its first 16 bytes give it. */
export interface Header {
  flagBits: number;       // two per token
  dataLength: number;     // bytes in the operand stream
  originalLength: number; // bytes the container decodes to
  containerSize: number;  // bytes the container takes: header, flag and operand streams
}

export interface PackOptions {
  /** The smallest container (as kov -b); else the format's own (as kov -c). */
  smallest?: boolean;
  progress?: Progress | null;
}

export interface UnpackOptions {
  progress?: Progress | null;
}

export interface Kov {
  /** The library's version, "MAJOR.MINOR.PATCH". */
  readonly version: string;
  /** Bytes the module's memory may grow to: a call needs its input, its output and its working memory within it. */
  readonly memoryLimit: number;
  /** The container of input, byte for byte kov's. */
  pack(input: Bytes, options?: PackOptions): Uint8Array;
  /** The bytes a container holds; bytes after the container are ignored. */
  unpack(input: Bytes, options?: UnpackOptions): Uint8Array;
  /** The header of a container, read and checked. */
  header(input: Bytes): Header;
}

/** Loads a module of its own (each call, one module and its memory). */
export declare function loadKov(moduleOptions?: object): Promise<Kov>;
