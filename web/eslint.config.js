// The page's lint: the TypeScript rules with type information, and the rules of hooks.
// `npm run lint` (CTest web.lint) fails on any finding, warnings included.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommendedTypeChecked, reactHooks.configs.flat["recommended-latest"]],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // Leaving a key out of a copy is written `const { key: _dropped, ...rest } = value`.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
      // An async function without an await is how the page's adapters and test doubles meet a
      // promise-returning interface: a throw in it becomes a rejection, as callers expect, where
      // a plain function returning Promise.resolve() would throw at the call.
      "@typescript-eslint/require-await": "off",
      // The page has no classes with `this`: its parts are objects of closures typed with method
      // shorthand, which this rule cannot tell from methods that need their object.
      "@typescript-eslint/unbound-method": "off",
      // Two rules written for code compiled by the React compiler, which the page is not:
      // - a "latest value" ref written during render (`ref.current = prop`) is how the page hands
      //   out stable callbacks that read the newest props and state, and a ref read during render
      //   keeps what the last render saw (the window's last poll error);
      // - an effect that resets state when its input changes (a new peer, a new text to type
      //   out, a layout switch) is the page's way of starting over for a new input.
      "react-hooks/refs": "off",
      "react-hooks/set-state-in-effect": "off",
    },
  },
  {
    // The lint's own configuration is plain JavaScript in no TypeScript project.
    files: ["**/*.js"],
    extends: [js.configs.recommended, tseslint.configs.disableTypeChecked],
  },
);
